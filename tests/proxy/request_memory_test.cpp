// What one large request costs the helper in memory, counted at the
// allocator: a Responses body of several MiB goes through the helper server
// and the real forwarding to a loopback relay, passed on or translated for a
// Chat Completions relay, and the heap may grow by no more than three times
// the body while it does. The relay reads the body into
// a buffer of its own stack, so every counted byte is the helper's.
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "helper/server_fixture.h"
#include "proxy/chat_translation.h"
#include "proxy/protocol_proxy.h"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void count(void* p) {
    const auto size = static_cast<long long>(malloc_usable_size(p));
    long long now = g_live.fetch_add(size) + size;
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void* counted_alloc(std::size_t n, std::size_t align = 0) noexcept {
    void* p = nullptr;
    if (align > alignof(std::max_align_t)) {
        if (::posix_memalign(&p, align, n == 0 ? 1 : n) != 0) p = nullptr;
    } else {
        p = std::malloc(n == 0 ? 1 : n);
    }
    if (p) count(p);
    return p;
}

void* counted_alloc_or_throw(std::size_t n, std::size_t align = 0) {
    void* p = counted_alloc(n, align);
    if (!p) throw std::bad_alloc();
    return p;
}

void counted_free(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}

}  // namespace

// Every form of the global allocation functions, so that nothing is allocated
// by one allocator and freed by another.
void* operator new(std::size_t n) { return counted_alloc_or_throw(n); }
void* operator new[](std::size_t n) { return counted_alloc_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_alloc(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }

namespace vv::proxy {
namespace {

using helper::testing::RawClient;

// A relay that takes the request into its own stack buffer, counts the body's
// bytes and answers with a short completed stream, in the protocol of the
// path it was sent to.
class DiscardingRelay {
public:
    DiscardingRelay() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DiscardingRelay() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::size_t last_body() const { return body_.load(); }

private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[65536];
            std::size_t head_len = 0, total = 0, need = SIZE_MAX;
            char head[8192];
            while (total < need) {
                auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                if (head_len < sizeof head) {
                    std::size_t take = std::min(sizeof head - head_len, static_cast<std::size_t>(n));
                    std::memcpy(head + head_len, buf, take);
                    head_len += take;
                    std::string_view h(head, head_len);
                    auto end = h.find("\r\n\r\n");
                    auto cl = h.find("Content-Length: ");
                    if (need == SIZE_MAX && end != std::string_view::npos && cl != std::string_view::npos)
                        need = end + 4 + std::strtoull(head + cl + 16, nullptr, 10);
                    if (end != std::string_view::npos) body_start_ = end + 4;
                }
                total += static_cast<std::size_t>(n);
            }
            body_ = total - body_start_;
            const bool chat = std::string_view(head, head_len).starts_with("POST /v1/chat/completions ");
            const std::string_view answer =
                chat ? "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
                       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n"
                       "data: [DONE]\n\n"
                     : "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
                       "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\","
                       "\"status\":\"completed\",\"output\":[]}}\n\n";
            (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::size_t body_start_ = 0;
    std::atomic<std::size_t> body_{0};
    std::thread thread_;
};

// About `mib` MiB of a Codex session's history: long texts and tool outputs,
// or as many bytes in small items (whose tree costs several times their text).
std::string session_body(std::size_t mib, bool small) {
    std::string out = R"({"model":"gpt-5","stream":true,"input":[)";
    const std::string output(16 * 1024, 'o');
    for (std::size_t i = 0; out.size() < (mib << 20); ++i) {
        if (i > 0) out += ',';
        if (small)
            out += fmt::format(R"({{"type":"message","role":"user","content":[{{"type":"input_text","text":"item {}"}}]}})", i);
        else
            out += fmt::format(R"({{"type":"function_call_output","call_id":"c{}","output":"{}"}})", i, output);
    }
    return out + "]}";
}

// The settings of one relay profile that speaks this protocol.
Json relay_settings(const std::string& base, const char* protocol) {
    return {{"relayProfiles", Json::array({Json{{"id", "r1"},
                                                {"name", "Relay"},
                                                {"upstreamBaseUrl", base},
                                                {"apiKey", "sk-relay"},
                                                {"protocol", protocol},
                                                {"relayMode", "pureApi"},
                                                {"configContents", fmt::format("model_provider = \"r1\"\n[model_providers.r1]\nbase_url = \"{}\"\n", base)}}})},
            {"activeRelayId", "r1"},
            {"relayProfilesEnabled", true},
            {"activeSelection", Json{{"kind", "relay"}, {"profileId", "r1"}}}};
}

TEST(RequestMemory, OneRequestCostsAtMostThreeTimesItsBody) {
    testlib::ScopedHome home;
    DiscardingRelay relay;
    const std::string base = fmt::format("http://127.0.0.1:{}/v1", relay.port());
    // The helper with the real forwarding, on the runtime the program runs.
    async::Runtime rt;
    auto started = rt.block_on([&rt, &home]() -> async::Task<Result<std::shared_ptr<helper::HelperServer>>> {
        ProtocolProxyOptions options;
        options.settings_path = home.data_dir() / "settings.json";
        helper::HelperContext ctx;
        ctx.services.proxy = std::make_shared<ProtocolProxy>(options);
        helper::ServeOptions opts;
        opts.port = 0;
        opts.executor = rt.executor();
        auto starting = helper::helper_server_start(ctx, opts);
        co_return co_await std::move(starting);
    }());
    ASSERT_TRUE(started) << started.error().chain_text();
    std::shared_ptr<helper::HelperServer> server = *started;
    const std::uint16_t port = server->port();
    auto request_of = [port](const std::string& body) {
        return "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    for (const char* protocol : {"responses", "chatCompletions"}) {
        const bool chat = std::string_view(protocol) == "chatCompletions";
        testlib::write_text(home.data_dir() / "settings.json", relay_settings(base, protocol).dump());
        // A first small request loads what every request shares (settings, clients, threads).
        {
            RawClient warm(port);
            ASSERT_TRUE(warm.send(request_of(R"({"model":"gpt-5","stream":true,"input":"hi"})")));
            const std::string answer = warm.read_all();
            ASSERT_NE(answer.find("response.completed"), std::string::npos) << protocol << ": " << answer;
        }

        for (bool small : {false, true}) {
            const std::string body = session_body(8, small);
            const std::string request = request_of(body);
            // What the relay must receive: the body, or its translation.
            const std::size_t sent = chat ? responses_to_chat_request(Json::parse(body))->dump().size() : body.size();
            RawClient client(port);
            const long long before = g_live.load();
            g_peak = before;
            ASSERT_TRUE(client.send(request));
            const std::string answer = client.read_all(std::chrono::seconds(30));
            const long long growth = g_peak.load() - before;
            EXPECT_NE(answer.find("response.completed"), std::string::npos) << helper::testing::status_line(answer);
            EXPECT_EQ(relay.last_body(), sent) << protocol << ": the relay got the body whole";
            EXPECT_LE(growth, 3 * static_cast<long long>(body.size()))
                << protocol << ", " << (small ? "small items" : "long outputs") << ": the heap grew by "
                << growth / (1 << 20) << " MiB for a " << body.size() / (1 << 20) << " MiB body";
        }
    }
    server->stop();
    rt.block_on([server]() -> async::Task<int> {
        co_await server->stopped();
        co_return 0;
    }());
}

}  // namespace
}  // namespace vv::proxy
