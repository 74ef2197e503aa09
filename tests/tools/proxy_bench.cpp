// Benchmark of the proxy path (not a timed test): a loopback fake relay
// streams a long answer (thousands of events) to a raw-socket client, once
// directly and once through the helper (vvtool_proxy_serve, a child process),
// with and without the Chat Completions translation. Prints, per mode, the
// median time to the first body byte and to the end, their ratios to the
// direct stream, the helper's CPU time per event and its peak memory after
// short and long streams.
//
//   vvtool_proxy_bench [--events N] [--runs R] [--pace-ms P]
//
// --pace-ms puts P ms between the relay's 4 KiB writes (a model streaming its
// answer); without it the relay writes as fast as loopback takes the bytes.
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
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxy/fake_relay.h"
#include "testlib/fixtures.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using vv::proxy::testing::Conn;
using vv::proxy::testing::FakeRelay;
using vv::proxy::testing::SeenRequest;

namespace {

int g_events = 5000;
int g_pace_ms = 0;

std::string responses_stream(int events) {
    std::string out;
    out += "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r\",\"object\":\"response\",\"status\":\"in_progress\",\"output\":[]}}\n\n";
    for (int i = 0; i < events; ++i)
        out += fmt::format(
            "event: response.output_text.delta\ndata: {{\"type\":\"response.output_text.delta\",\"item_id\":\"m\",\"output_index\":0,\"content_index\":0,\"delta\":\"token {:06d} \"}}\n\n",
            i);
    out += "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\",\"status\":\"completed\",\"output\":[]}}\n\n";
    return out;
}

std::string chat_stream(int events) {
    std::string out;
    for (int i = 0; i < events; ++i)
        out += fmt::format("data: {{\"id\":\"c\",\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"token {:06d} \"}}}}]}}\n\n", i);
    out += "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
    out += "data: {\"id\":\"c\",\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1,\"total_tokens\":2}}\n\n";
    out += "data: [DONE]\n\n";
    return out;
}

// Writes the stream in pieces of about 4 KiB, as a relay's TCP segments come,
// optionally paced like a model that produces its answer over time.
void serve_stream(Conn& c, const std::string& body) {
    c.stream_head();
    for (std::size_t at = 0; at < body.size(); at += 4096) {
        if (g_pace_ms > 0 && at > 0) c.sleep_ms(g_pace_ms);
        c.write(std::string_view(body).substr(at, 4096));
    }
}

struct Timing {
    double first_byte_ms = 0;
    double total_ms = 0;
    std::size_t body_bytes = 0;
};

Timing fetch(int port, const std::string& path, const std::string& body) {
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
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        path, port, body.size(), body);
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

struct ProcStat {
    double cpu_ms = 0;
    long peak_rss_kib = 0;
};

ProcStat proc_stat(pid_t pid) {
    ProcStat s;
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
    // utime and stime are fields 14 and 15 of the whole line (11 and 12 after the name).
    double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    s.cpu_ms = ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) s.peak_rss_kib = std::stol(line.substr(6));
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--events") g_events = std::stoi(argv[i + 1]);
        if (std::string(argv[i]) == "--runs") runs = std::stoi(argv[i + 1]);
        if (std::string(argv[i]) == "--pace-ms") g_pace_ms = std::stoi(argv[i + 1]);
    }
    int events = g_events;
    FakeRelay relay([&](Conn& c, const SeenRequest& r) {
        Json body = Json::parse(r.body, nullptr, false);
        int n = body.is_object() && body.contains("bench_events") ? body["bench_events"].get<int>() : events;
        serve_stream(c, r.target.find("chat") != std::string::npos ? chat_stream(n) : responses_stream(n));
    });

    vv::testlib::TempDir home;
    auto write_settings = [&](bool chat) {
        Json profile = {{"id", "bench"},
                        {"name", "Bench"},
                        {"upstreamBaseUrl", relay.base_url("/v1")},
                        {"apiKey", "sk-bench"},
                        {"protocol", chat ? "chatCompletions" : "responses"},
                        {"relayMode", "pureApi"}};
        if (!chat)
            profile["configContents"] = fmt::format("model_provider = \"bench\"\n[model_providers.bench]\nbase_url = \"{}\"\n",
                                                    relay.base_url("/v1"));
        Json doc = {{"relayProfiles", Json::array({profile})},
                    {"activeRelayId", "bench"},
                    {"relayProfilesEnabled", true},
                    {"activeSelection", {{"kind", "relay"}, {"profileId", "bench"}}}};
        vv::testlib::write_text(home / ".veroriroveruz" / "settings.json", doc.dump());
    };
    write_settings(false);

    // The helper as its own process, so that its CPU time and memory are its own.
    int out_pipe[2];
    if (::pipe(out_pipe) != 0) return 1;
    fs::path serve = fs::path(argv[0]).parent_path() / "vvtool_proxy_serve";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
        ::execl(serve.c_str(), serve.c_str(), "--port", "0", nullptr);
        _exit(127);
    }
    ::close(out_pipe[1]);
    std::string line;
    char ch;
    while (::read(out_pipe[0], &ch, 1) == 1 && ch != '\n') line += ch;
    int helper_port = 0;
    if (std::sscanf(line.c_str(), "listening %d", &helper_port) != 1) {
        fmt::print(stderr, "helper did not start: {}\n", line);
        return 1;
    }

    const std::string body = R"({"model":"bench","stream":true,"input":"go"})";
    struct Mode {
        const char* name;
        bool via_helper;
        bool chat;
        std::string path;
    };
    std::vector<Mode> modes = {
        {"direct Responses stream", false, false, "/v1/responses"},
        {"helper, Responses pass-through", true, false, "/v1/responses"},
        {"direct Chat stream", false, true, "/v1/chat/completions"},
        {"helper, Chat translated to Responses", true, true, "/v1/responses"},
    };
    double base_first = 0, base_total = 0;
    fmt::print("events per stream: {}, runs per mode: {}, pace: {} ms per 4 KiB\n", events, runs, g_pace_ms);
    for (const Mode& m : modes) {
        write_settings(m.chat);
        std::vector<double> first, total;
        ProcStat before = proc_stat(pid);
        std::size_t bytes = 0;
        for (int i = 0; i < runs + 2; ++i) {
            Timing t = fetch(m.via_helper ? helper_port : relay.port(), m.path, body);
            if (i < 2) continue;  // warm-up: connections, caches
            first.push_back(t.first_byte_ms);
            total.push_back(t.total_ms);
            bytes = t.body_bytes;
        }
        ProcStat after = proc_stat(pid);
        double f = median(first), tot = median(total);
        if (!m.via_helper) {
            base_first = f;
            base_total = tot;
            fmt::print("{:<40} first byte {:7.2f} ms  total {:7.2f} ms  ({} bytes)\n", m.name, f, tot, bytes);
        } else {
            double cpu_us_per_event = (after.cpu_ms - before.cpu_ms) * 1000.0 / (static_cast<double>(runs + 2) * events);
            fmt::print(
                "{:<40} first byte {:7.2f} ms ({:5.2f}x)  total {:7.2f} ms ({:5.3f}x, +{:4.1f}%)  helper CPU {:6.2f} us/event  ({} bytes)\n",
                m.name, f, base_first > 0 ? f / base_first : 0, tot, base_total > 0 ? tot / base_total : 0,
                base_total > 0 ? (tot / base_total - 1) * 100 : 0, cpu_us_per_event, bytes);
        }
    }
    // Memory: the helper's peak after short streams, then after streams ten times as long.
    g_pace_ms = 0;
    write_settings(true);
    for (int i = 0; i < 3; ++i)
        fetch(helper_port, "/v1/responses", fmt::format(R"({{"model":"bench","stream":true,"input":"go","bench_events":{}}})", events));
    long short_peak = proc_stat(pid).peak_rss_kib;
    for (int i = 0; i < 3; ++i)
        fetch(helper_port, "/v1/responses",
              fmt::format(R"({{"model":"bench","stream":true,"input":"go","bench_events":{}}})", events * 10));
    long long_peak = proc_stat(pid).peak_rss_kib;
    fmt::print("helper peak memory: {} KiB after {}-event streams, {} KiB after {}-event streams\n", short_peak, events,
               long_peak, events * 10);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return 0;
}
