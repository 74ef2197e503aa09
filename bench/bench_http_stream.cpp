// Streaming overhead of the HTTP client against a raw socket reader, both
// reading the same loopback server: throughput of a large body, and the delay
// each small chunk gains on its way from the server's write to the reader.
//
//   bench_http_stream [megabytes=256]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/awaitable.h"
#include "http/client.h"
#include "service/api_transport.h"
#include "service/composer_stats.h"
#include "relay/relay_config.h"
#include "service/network_quality.h"
#include "settings/settings.h"
#include "settings/store.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double now_us() { return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count(); }

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A loopback HTTP/1.1 server: "GET /bulk/<bytes>" answers with that many bytes
// written in 64 KiB pieces; "GET /ticks/<count>" writes <count> chunks of 100
// bytes, each starting with the time of its write, 2 ms apart.
class Server {
public:
    Server() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Server() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::thread([c] { connection(c); }).detach();
        }
    }
    static void connection(int c) {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string req;
        char buf[4096];
        while (true) {
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) {
                    ::close(c);
                    return;
                }
                req.append(buf, size_t(n));
            }
            std::string line = req.substr(0, req.find("\r\n"));
            req.erase(0, req.find("\r\n\r\n") + 4);
            auto path = line.substr(4, line.find(' ', 4) - 4);
            if (path.starts_with("/bulk/")) {
                size_t bytes = std::stoull(path.substr(6));
                std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
                ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
                static const std::string piece(65536, 'x');
                while (bytes) {
                    size_t n = std::min(bytes, piece.size());
                    ssize_t w = ::send(c, piece.data(), n, MSG_NOSIGNAL);
                    if (w <= 0) break;
                    bytes -= size_t(w);
                }
            } else {
                int count = std::stoi(path.substr(7));
                std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count * 100) + "\r\n\r\n";
                ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
                for (int i = 0; i < count; ++i) {
                    char chunk[100];
                    std::memset(chunk, ' ', sizeof chunk);
                    double t = now_us();
                    std::memcpy(chunk, &t, sizeof t);
                    ::send(c, chunk, sizeof chunk, MSG_NOSIGNAL);
                    std::this_thread::sleep_for(2ms);
                }
            }
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Raw reader: the body bytes as they arrive, handed to `sink`.
template <class Sink>
void raw_get(int port, const std::string& path, size_t body_bytes, Sink sink) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(s, req.data(), req.size(), 0);
    std::vector<char> buf(1 << 16);
    std::string head;
    size_t got = 0;
    bool in_body = false;
    while (got < body_bytes) {
        ssize_t n = ::read(s, buf.data(), buf.size());
        if (n <= 0) break;
        std::string_view data(buf.data(), size_t(n));
        if (!in_body) {
            head.append(data);
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            in_body = true;
            data = std::string_view(head).substr(end + 4);
        }
        got += data.size();
        if (!data.empty()) sink(data);
    }
    ::close(s);
}

struct Stats {
    double seconds = 0, cpu = 0;
};

template <class F>
Stats timed(F f) {
    double c0 = cpu_seconds();
    auto t0 = Clock::now();
    f();
    return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - c0};
}

void report(const char* what, size_t bytes, Stats s) {
    std::printf("  %-34s %8.0f MB/s   cpu %5.2f s per GB\n", what, double(bytes) / 1e6 / s.seconds,
                s.cpu / (double(bytes) / 1e9));
}

struct Delays {
    std::vector<double> us;
    void add(std::string_view chunk_start) {
        double t;
        std::memcpy(&t, chunk_start.data(), sizeof t);
        us.push_back(now_us() - t);
    }
    void print(const char* what) {
        std::sort(us.begin(), us.end());
        auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
        std::printf("  %-34s p50 %6.1f us   p90 %6.1f us   p99 %6.1f us   (%zu chunks)\n", what, at(0.5), at(0.9),
                    at(0.99), us.size());
    }
};

}  // namespace

int main(int argc, char** argv) {
    size_t mb = argc > 1 ? std::stoul(argv[1]) : 256;
    size_t bytes = mb << 20;
    Server server;
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    auto client = *vv::http::Client::build(vv::http::ClientConfig());

    std::printf("bulk body of %zu MiB over loopback\n", mb);
    for (int round = 0; round < 2; ++round) {
        size_t seen = 0;
        report("raw socket reader", bytes, timed([&] {
                   raw_get(server.port(), "/bulk/" + std::to_string(bytes), bytes, [&](std::string_view d) { seen += d.size(); });
               }));
        seen = 0;
        report("http client, blocking waits", bytes, timed([&] {
                   auto ex = client.send(vv::http::Request("GET", base + "/bulk/" + std::to_string(bytes)));
                   (void)vv::http::wait_head(ex, 60s);
                   while (auto c = vv::http::wait_chunk(ex, 60s)) {
                       if (!*c) break;
                       seen += (*c)->size();
                   }
               }));
        if (seen != bytes) std::printf("  (short read: %zu)\n", seen);
        seen = 0;
        report("http client, awaited in coroutine", bytes, timed([&] {
                   boost::asio::io_context io;
                   auto task = [&]() -> boost::asio::awaitable<void> {
                       auto ex = client.send(vv::http::Request("GET", base + "/bulk/" + std::to_string(bytes)));
                       (void)co_await vv::http::async_head(ex);
                       while (true) {
                           auto c = co_await vv::http::async_chunk(ex);
                           if (!c || !*c) break;
                           seen += (*c)->size();
                       }
                   };
                   auto f = boost::asio::co_spawn(io, task(), boost::asio::use_future);
                   io.run();
                   f.get();
               }));
    }

    std::printf("delay of 100-byte chunks from the server's write to the reader\n");
    const int ticks = 500;
    Delays raw, blocking, awaited;
    raw_get(server.port(), "/ticks/" + std::to_string(ticks), size_t(ticks) * 100, [&](std::string_view d) {
        for (size_t off = 0; off + 100 <= d.size(); off += 100) raw.add(d.substr(off));
    });
    raw.print("raw socket reader");
    {
        auto ex = client.send(vv::http::Request("GET", base + "/ticks/" + std::to_string(ticks)));
        (void)vv::http::wait_head(ex, 60s);
        while (auto c = vv::http::wait_chunk(ex, 60s)) {
            if (!*c) break;
            for (size_t off = 0; off + 100 <= (*c)->size(); off += 100) blocking.add(std::string_view(**c).substr(off));
        }
        blocking.print("http client, blocking waits");
    }
    {
        boost::asio::io_context io;
        auto task = [&]() -> boost::asio::awaitable<void> {
            auto ex = client.send(vv::http::Request("GET", base + "/ticks/" + std::to_string(ticks)));
            (void)co_await vv::http::async_head(ex);
            while (true) {
                auto c = co_await vv::http::async_chunk(ex);
                if (!c || !*c) break;
                for (size_t off = 0; off + 100 <= (*c)->size(); off += 100) awaited.add(std::string_view(**c).substr(off));
            }
        };
        auto f = boost::asio::co_spawn(io, task(), boost::asio::use_future);
        io.run();
        f.get();
        awaited.print("http client, awaited in coroutine");
    }

    // Per-request reads of the data directory: every upstream send reads
    // api-route.json, every attempt begin and snapshot loads settings.json.
    std::printf("per-request reads (settings.json with 20 relay profiles)\n");
    char tmpl[] = "/tmp/vv-bench-XXXXXX";
    std::string home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    std::filesystem::create_directories(home + "/.veroriroveruz");
    auto settings = vv::settings::settings_default();
    for (int i = 0; i < 20; ++i) {
        vv::settings::RelayProfile p;
        p.id = "relay-" + std::to_string(i);
        p.name = "Relay " + std::to_string(i);
        p.baseUrl = "https://relay" + std::to_string(i) + ".example/v1";
        p.apiKey = "sk-" + std::string(40, 'k');
        p.configContents = "model_provider = \"x\"\n[model_providers.x]\nbase_url = \"https://relay.example/v1\"\n";
        settings.relayProfiles.push_back(p);
    }
    settings.activeRelayId = "relay-3";
    auto store = std::make_shared<const vv::settings::Store>(std::make_shared<const vv::relay::RelayProfileRules>());
    (void)store->save(home + "/.veroriroveruz/settings.json", settings);
    const vv::service::ComposerStats stats(std::make_shared<vv::service::NetworkQuality>(), store);
    {
        std::FILE* f = std::fopen((home + "/.veroriroveruz/api-route.json").c_str(), "w");
        std::fputs("{\"routeId\":\"default\"}", f);
        std::fclose(f);
    }
    const int calls = 2000;
    auto scope = timed([&] {
        for (int i = 0; i < calls; ++i) (void)stats.scope_key();
    });
    auto route = timed([&] {
        for (int i = 0; i < calls; ++i) (void)vv::service::api_route_load();
    });
    std::printf("  ComposerStats::scope_key            %7.1f us per call\n", scope.seconds * 1e6 / calls);
    std::printf("  api_route_load                      %7.1f us per call\n", route.seconds * 1e6 / calls);
    std::filesystem::remove_all(home);
    return 0;
}
