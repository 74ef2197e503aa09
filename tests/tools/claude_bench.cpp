// Benchmark of the Claude Messages pass-through (not a timed test): a loopback
// fake relay streams one Messages answer of many events to a raw-socket
// client, once directly and once through the launcher's helper (the program
// itself in helper-only mode, a child process, with a Claude setup that routes
// to the relay). Prints the median time to the first body byte and to the end
// for both, their ratio, and the helper's CPU time per event.
//
//   vvtool_claude_bench [--events N] [--runs R] [--pace-us P] [--bin PATH]
//
// Without --pace-us the relay writes 4 KiB pieces as fast as loopback takes
// them; with it every event is its own write, P microseconds apart, so the
// helper relays (and checks its scope before) one piece per event.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "claude/claude.h"
#include "claude/setup_fixture.h"
#include "proxy/fake_relay.h"
#include "proxy/messages_events.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vv::proxy::testing::Conn;
using vv::proxy::testing::FakeRelay;
using vv::proxy::testing::SeenRequest;

namespace {

int g_events = 20000;
int g_pace_us = 0;

std::vector<std::string> messages_events(int events) {
    return vv::proxy::testing::messages_stream_events(events, [](int i) { return fmt::format("token {:06d} ", i); });
}

void serve_stream(Conn& c, const std::vector<std::string>& events) {
    c.stream_head();
    if (g_pace_us > 0) {
        for (const auto& e : events) {
            std::this_thread::sleep_for(std::chrono::microseconds(g_pace_us));
            if (!c.write(e)) return;
        }
        return;
    }
    std::string all;
    for (const auto& e : events) all += e;
    for (std::size_t at = 0; at < all.size(); at += 4096)
        if (!c.write(std::string_view(all).substr(at, 4096))) return;
}

struct Timing {
    double first_byte_ms = 0;
    double total_ms = 0;
    std::size_t body_bytes = 0;
};

Timing fetch(int port, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto start = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    std::string req = fmt::format(
        "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "anthropic-version: 2023-06-01\r\nContent-Length: {}\r\n\r\n{}",
        port, body.size(), body);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    Timing t;
    std::string head;
    bool in_body = false;
    char buf[65536];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!in_body) {
            head.append(buf, static_cast<std::size_t>(n));
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            in_body = true;
            std::size_t rest = head.size() - end - 4;
            if (rest > 0) {
                t.first_byte_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                t.body_bytes += rest;
            }
            continue;
        }
        if (t.body_bytes == 0) t.first_byte_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        t.body_bytes += static_cast<std::size_t>(n);
    }
    t.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ::close(fd);
    return t;
}

double cpu_ms(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    auto close = content.rfind(')');
    std::vector<std::string> fields;
    std::string f;
    for (char c : content.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(f);
            f.clear();
        } else {
            f += c;
        }
    }
    double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 9;
    fs::path bin = fs::path(argv[0]).parent_path() / "../../app/vandrel-vivaze";
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--events") g_events = std::stoi(argv[i + 1]);
        if (a == "--runs") runs = std::stoi(argv[i + 1]);
        if (a == "--pace-us") g_pace_us = std::stoi(argv[i + 1]);
        if (a == "--bin") bin = argv[i + 1];
    }
    const auto events = messages_events(g_events);
    FakeRelay relay([&](Conn& c, const SeenRequest&) { serve_stream(c, events); });

    int helper_port = free_port();
    vv::claude::testing::ClaudeSetup setup;
    setup.helper_url = fmt::format("http://127.0.0.1:{}", helper_port);
    setup.config["baseUrl"] = relay.base_url("");
    setup.write();

    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", setup.dir.path().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
        std::string port_text = std::to_string(helper_port);
        ::execl(bin.c_str(), bin.c_str(), "--helper-only", "--helper-port", port_text.c_str(), nullptr);
        _exit(127);
    }
    const std::string body = fmt::format(
        R"({{"model":"{}","stream":true,"max_tokens":64,"messages":[{{"role":"user","content":"go"}}]}})",
        vv::claude::claude_route_model_id("m-a"));
    for (int i = 0; i < 100; ++i) {
        if (fetch(helper_port, body).body_bytes > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    fmt::print("events per stream: {}, runs: {}, {}\n", g_events, runs,
               g_pace_us > 0 ? fmt::format("one write per event, {} us apart", g_pace_us) : "4 KiB writes, flat out");
    double base_first = 0, base_total = 0;
    for (bool via_helper : {false, true}) {
        std::vector<double> first, total;
        std::size_t bytes = 0;
        double cpu_before = cpu_ms(pid);
        for (int i = 0; i < runs + 1; ++i) {
            Timing t = fetch(via_helper ? helper_port : relay.port(), body);
            if (i == 0) continue;
            first.push_back(t.first_byte_ms);
            total.push_back(t.total_ms);
            bytes = t.body_bytes;
        }
        double cpu = cpu_ms(pid) - cpu_before;
        double f = median(first), tot = median(total);
        if (!via_helper) {
            base_first = f;
            base_total = tot;
            fmt::print("{:<28} first byte {:7.2f} ms  total {:8.2f} ms  ({} bytes)\n", "direct Messages stream", f, tot,
                       bytes);
        } else {
            fmt::print(
                "{:<28} first byte {:7.2f} ms ({:+.2f} ms)  total {:8.2f} ms ({:5.3f}x)  helper CPU {:5.2f} us/event  "
                "({} bytes)\n",
                "helper, Messages relayed", f, f - base_first, tot, base_total > 0 ? tot / base_total : 0,
                cpu * 1000.0 / (static_cast<double>(runs + 1) * g_events), bytes);
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return 0;
}
