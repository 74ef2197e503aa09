// Benchmark of the proxy path (not a timed test): a loopback fake relay
// streams a long answer (thousands of events) to a raw-socket client directly,
// through nginx as a plain reverse proxy, and through the helper
// (vvtool_proxy_serve, a child process) as a Responses pass-through and with
// the Chat Completions translation, all in one run. Prints, per mode, the
// median time to the first body byte and to the end, their ratios to the
// direct stream and to nginx, the CPU time per event of the proxy process,
// and the helper's memory after short and ten times longer streams.
//
//   vvtool_proxy_bench [--events N] [--runs R] [--pace-ms P] [--profiles K] [--model W] [--helper PATH]
//                      [--memory-streams S] [--memory-parallel P]
//   vvtool_proxy_bench --body-mb M [--helper PATH]
//
// --pace-ms puts P ms between the relay's 4 KiB writes (a model streaming its
// answer); without it the relay writes as fast as loopback takes the bytes.
// --profiles puts K relay profiles in the settings (the one used and K-1
// others). --model says whose model the requests ask for: "none" (no
// profile lists it, the default), "active" (the profile in use lists it) or
// "other" (only the last of the other profiles lists it: the helper's model
// route sends it there; that profile's address is the bench relay too).
// --helper runs another build of vvtool_proxy_serve.
// --body-mb measures instead what one large request costs the helper: the
// growth of its peak resident size while it forwards a Responses body of M MiB
// (passed through, and translated to Chat Completions), as a multiple of the
// body, and what stays resident after it.
// --memory-streams runs S more translated streams of ten times N events at the
// end, P at a time with --memory-parallel P, and prints what stays resident
// after them.
//
// The relay takes the stream's length and pacing from the request path (the
// profile's upstream address carries them), so a translated request, whose
// body is rebuilt, streams what was asked for.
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
#include <optional>
#include <string>
#include <thread>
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

// The upstream path prefix that carries a stream's parameters.
std::string bench_prefix(int events, int pace_ms) { return fmt::format("/bench/{}/{}/v1", events, pace_ms); }

struct StreamAsk {
    int events = 0;
    int pace_ms = 0;
    bool chat = false;
};

std::optional<StreamAsk> parse_target(const std::string& target) {
    StreamAsk a;
    char rest[64] = {};
    if (std::sscanf(target.c_str(), "/bench/%d/%d/v1/%63s", &a.events, &a.pace_ms, rest) != 3) return std::nullopt;
    a.chat = std::string(rest).find("chat") != std::string::npos;
    return a;
}

// Writes the stream in pieces of about 4 KiB, as a relay's TCP segments come,
// optionally paced like a model that produces its answer over time.
void serve_stream(Conn& c, const std::string& body, int pace_ms) {
    c.stream_head();
    for (std::size_t at = 0; at < body.size(); at += 4096) {
        if (pace_ms > 0 && at > 0) c.sleep_ms(pace_ms);
        c.write(std::string_view(body).substr(at, 4096));
    }
}

struct Timing {
    double first_byte_ms = 0;
    double total_ms = 0;
    std::size_t body_bytes = 0;
};

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Timing fetch(int port, const std::string& path, const std::string& body) {
    auto start = Clock::now();
    int fd = connect_loopback(port);
    if (fd < 0) return {};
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
    long rss_kib = 0;
    long threads = 0;
};

ProcStat proc_stat(pid_t pid) {
    ProcStat s;
    if (pid <= 0) return s;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    auto close = content.rfind(')');
    if (close == std::string::npos) return s;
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
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) s.peak_rss_kib = std::stol(line.substr(6));
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
    }
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::optional<std::string> find_nginx() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
        if (::access(p, X_OK) == 0) return std::string(p);
    return std::nullopt;
}

// A Responses request of about `mib` MiB. "session": a long Codex session's
// history (messages, tool calls with their outputs, now and then a screenshot
// as a data URL), where long strings carry most of the bytes; "small": as
// many bytes in items of a hundred bytes each, the worst case for a parsed
// tree.
std::string large_body(std::size_t mib, bool small) {
    const std::size_t want = mib << 20;
    std::string text(1024, 'a'), output(16 * 1024, 'o'), answer(2048, 'r'), image(512 * 1024, 'Q');
    std::string out = R"({"model":"bench","stream":true,"instructions":")" + std::string(8192, 'i') +
                      R"(","tools":[{"type":"function","name":"shell","parameters":{"type":"object"}}],"input":[)";
    for (std::size_t i = 0; out.size() < want; ++i) {
        if (i > 0) out += ',';
        if (small) {
            out += fmt::format(R"({{"type":"message","role":"user","content":[{{"type":"input_text","text":"item {:08d}"}}]}})", i);
            continue;
        }
        switch (i % 4) {
            case 0:
                out += R"({"type":"message","role":"user","content":[{"type":"input_text","text":")" + text + "\"}";
                if (i % 200 == 0) out += R"(,{"type":"input_image","image_url":"data:image/png;base64,)" + image + "\"}";
                out += "]}";
                break;
            case 1:
                out += fmt::format(R"({{"type":"function_call","name":"shell","call_id":"c{0}","arguments":"{{\"command\":[\"ls\",\"-la\",\"src/{0}\"]}}"}})", i);
                break;
            case 2: out += fmt::format(R"({{"type":"function_call_output","call_id":"c{}","output":"{}"}})", i - 1, output); break;
            default:
                out += R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":")" + answer + "\"}]}";
        }
    }
    out += "]}";
    return out;
}

// Forgets the process's peak resident size, so the next peak is one request's.
void reset_peak(pid_t pid) {
    std::ofstream clear(fmt::format("/proc/{}/clear_refs", pid));
    clear << "5";
}

// nginx as a plain reverse proxy of the relay: one process, no buffering of
// the answer, a pool of kept-alive upstream connections.
struct Nginx {
    pid_t pid = -1;
    int port = 0;

    bool start(const std::string& binary, const fs::path& dir, int relay_port) {
        port = free_loopback_port();
        std::string conf = fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
error_log {0}/error.log warn;
pid {0}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  upstream relay {{ server 127.0.0.1:{1}; keepalive 16; }}
  server {{
    listen 127.0.0.1:{2};
    location / {{
      proxy_pass http://relay;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }}
  }}
}}
)",
                                       dir.string(), relay_port, port);
        vv::testlib::write_text(dir / "nginx.conf", conf);
        pid = ::fork();
        if (pid == 0) {
            ::execl(binary.c_str(), binary.c_str(), "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), "-e",
                    (dir / "error.log").c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            int fd = connect_loopback(port);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~Nginx() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    int events = 5000;
    int pace_ms = 0;
    int profiles = 1;
    std::string model_of = "none";
    std::size_t body_mb = 0;
    int memory_streams = 0;
    int memory_parallel = 1;
    fs::path serve = fs::path(argv[0]).parent_path() / "vvtool_proxy_serve";
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--events") events = std::stoi(argv[i + 1]);
        if (a == "--runs") runs = std::stoi(argv[i + 1]);
        if (a == "--pace-ms") pace_ms = std::stoi(argv[i + 1]);
        if (a == "--profiles") profiles = std::max(1, std::stoi(argv[i + 1]));
        if (a == "--model") model_of = argv[i + 1];
        if (a == "--helper") serve = argv[i + 1];
        if (a == "--body-mb") body_mb = std::stoul(argv[i + 1]);
        if (a == "--memory-streams") memory_streams = std::max(0, std::stoi(argv[i + 1]));
        if (a == "--memory-parallel") memory_parallel = std::max(1, std::stoi(argv[i + 1]));
    }
    FakeRelay relay([](Conn& c, const SeenRequest& r) {
        auto ask = parse_target(r.target);
        if (!ask) {
            c.answer(404, "text/plain", "unknown bench path");
            return;
        }
        serve_stream(c, ask->chat ? chat_stream(ask->events) : responses_stream(ask->events), ask->pace_ms);
    });

    if (model_of != "none" && model_of != "active" && model_of != "other") {
        fmt::print(stderr, "--model takes none, active or other\n");
        return 2;
    }
    if (model_of == "other") profiles = std::max(profiles, 2);
    const std::string requested_model = model_of == "other" ? "bench-other" : "bench";

    vv::testlib::TempDir home;
    auto write_settings = [&](bool chat, int stream_events, int stream_pace) {
        std::string upstream = relay.base_url(bench_prefix(stream_events, stream_pace));
        Json list = Json::array();
        for (int k = 1; k < profiles; ++k) {
            // Other relays as a user collects them, each with its own configuration.
            std::string id = fmt::format("other{}", k);
            if (model_of == "other" && k == profiles - 1) {
                // The relay whose model the requests ask for.
                list.push_back({{"id", id},
                                {"name", fmt::format("Other {}", k)},
                                {"upstreamBaseUrl", upstream},
                                {"apiKey", "sk-other-bench"},
                                {"protocol", chat ? "chatCompletions" : "responses"},
                                {"relayMode", "pureApi"},
                                {"modelList", "bench-other"}});
                if (!chat)
                    list.back()["configContents"] = fmt::format(
                        "model_provider = \"{0}\"\n[model_providers.{0}]\nbase_url = \"{1}\"\n", id, upstream);
                continue;
            }
            list.push_back({{"id", id},
                            {"name", fmt::format("Other {}", k)},
                            {"upstreamBaseUrl", fmt::format("https://relay{}.example/v1", k)},
                            {"apiKey", fmt::format("sk-other-{}", k)},
                            {"relayMode", "mixedApi"},
                            {"modelList", "gpt-5\ngpt-5-mini"},
                            {"configContents",
                             fmt::format("model_provider = \"{0}\"\nmodel = \"gpt-5\"\n\n[model_providers.{0}]\nname = \"{0}\"\nbase_url = \"https://relay{1}.example/v1\"\n",
                                         id, k)}});
        }
        Json profile = {{"id", "bench"},
                        {"name", "Bench"},
                        {"upstreamBaseUrl", upstream},
                        {"apiKey", "sk-bench"},
                        {"protocol", chat ? "chatCompletions" : "responses"},
                        {"relayMode", "pureApi"}};
        if (model_of == "active") profile["modelList"] = "bench";
        if (!chat)
            profile["configContents"] =
                fmt::format("model_provider = \"bench\"\n[model_providers.bench]\nbase_url = \"{}\"\n", upstream);
        list.insert(list.begin(), profile);
        Json doc = {{"relayProfiles", list},
                    {"activeRelayId", "bench"},
                    {"relayProfilesEnabled", true},
                    {"activeSelection", {{"kind", "relay"}, {"profileId", "bench"}}}};
        vv::testlib::write_text(home / ".veroriroveruz" / "settings.json", doc.dump());
        // A manager's edit is rare; what is measured is the steady state of an
        // unchanged file (the helper reads a file that has just changed again).
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    };
    write_settings(false, events, pace_ms);

    // The helper as its own process, so that its CPU time and memory are its own.
    int out_pipe[2];
    if (::pipe(out_pipe) != 0) return 1;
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

    vv::testlib::TempDir nginx_dir;
    Nginx nginx;
    if (auto binary = find_nginx()) {
        if (!nginx.start(*binary, nginx_dir.path(), relay.port())) {
            fmt::print("nginx did not start (see {}): the nginx rows are skipped\n", (nginx_dir / "error.log").string());
            nginx.pid = -1;
        }
    } else {
        fmt::print("nginx is not installed (Debian package nginx-light): the nginx rows are skipped\n");
    }

    const std::string body = fmt::format(R"({{"model":"{}","stream":true,"input":"go"}})", requested_model);
    if (body_mb > 0) {
        // One large request at a time; the relay answers each with a short stream.
        fmt::print("one request of {} MiB through the helper: growth of its peak resident size\n", body_mb);
        for (bool chat : {false, true}) {
            write_settings(chat, 10, 0);
            for (bool small : {false, true}) {
                std::string big = large_body(body_mb, small);
                // Warm-up: the first request also loads settings, clients and threads.
                fetch(helper_port, "/v1/responses", body);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                reset_peak(pid);
                ProcStat before = proc_stat(pid);
                Timing t = fetch(helper_port, "/v1/responses", big);
                ProcStat peak = proc_stat(pid);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ProcStat after = proc_stat(pid);
                double body_kib = static_cast<double>(big.size()) / 1024.0;
                double growth = static_cast<double>(peak.peak_rss_kib - before.rss_kib);
                fmt::print("{:<12} {:<8} body {:8.1f} MiB  peak +{:8.1f} MiB = {:5.2f}x body  resident after +{:6.1f} MiB  ({} answer bytes, {:.0f} ms, helper CPU {:.0f} ms)\n",
                           chat ? "translated" : "pass-through", small ? "small" : "session", body_kib / 1024.0,
                           growth / 1024.0, growth / body_kib,
                           static_cast<double>(after.rss_kib - before.rss_kib) / 1024.0, t.body_bytes, t.total_ms,
                           after.cpu_ms - before.cpu_ms);
            }
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return 0;
    }


    enum class Via { Direct, Nginx, Helper };
    struct Mode {
        const char* name;
        Via via;
        bool chat;
        std::string path;
    };
    const std::string prefix = bench_prefix(events, pace_ms);
    std::vector<Mode> modes = {
        {"direct Responses stream", Via::Direct, false, prefix + "/responses"},
        {"nginx, Responses stream", Via::Nginx, false, prefix + "/responses"},
        {"helper, Responses pass-through", Via::Helper, false, "/v1/responses"},
        {"direct Chat stream", Via::Direct, true, prefix + "/chat/completions"},
        {"nginx, Chat stream", Via::Nginx, true, prefix + "/chat/completions"},
        {"helper, Chat translated to Responses", Via::Helper, true, "/v1/responses"},
    };
    double direct_first = 0, direct_total = 0, nginx_first = 0, nginx_total = 0;
    fmt::print("events per stream: {}, runs per mode: {}, pace: {} ms per 4 KiB, relay profiles: {}, model of: {}\n",
               events, runs, pace_ms, profiles, model_of);
    for (const Mode& m : modes) {
        if (m.via == Via::Nginx && nginx.pid <= 0) {
            nginx_first = nginx_total = 0;
            continue;
        }
        if (m.via == Via::Helper) write_settings(m.chat, events, pace_ms);
        int port = m.via == Via::Direct ? relay.port() : m.via == Via::Nginx ? nginx.port : helper_port;
        pid_t measured = m.via == Via::Helper ? pid : m.via == Via::Nginx ? nginx.pid : -1;
        std::vector<double> first, total;
        ProcStat before = proc_stat(measured);
        std::size_t bytes = 0;
        for (int i = 0; i < runs + 2; ++i) {
            Timing t = fetch(port, m.path, body);
            if (i < 2) continue;  // warm-up: connections, caches
            first.push_back(t.first_byte_ms);
            total.push_back(t.total_ms);
            bytes = t.body_bytes;
        }
        ProcStat after = proc_stat(measured);
        double f = median(first), tot = median(total);
        std::string row = fmt::format("{:<38} first byte {:6.2f} ms  total {:8.2f} ms", m.name, f, tot);
        if (m.via == Via::Direct) {
            direct_first = f;
            direct_total = tot;
        } else {
            row += fmt::format("  {:6.3f}x direct (first byte {:+5.2f} ms)", direct_total > 0 ? tot / direct_total : 0,
                               f - direct_first);
        }
        if (m.via == Via::Nginx) {
            nginx_first = f;
            nginx_total = tot;
        }
        if (m.via == Via::Helper && nginx_total > 0)
            row += fmt::format("  {:6.3f}x nginx (first byte {:+5.2f} ms)", tot / nginx_total, f - nginx_first);
        if (m.via != Via::Direct) {
            double cpu_us_per_event = (after.cpu_ms - before.cpu_ms) * 1000.0 / (static_cast<double>(runs + 2) * events);
            row += fmt::format("  CPU {:5.2f} us/event", cpu_us_per_event);
        }
        fmt::print("{}  ({} bytes)\n", row, bytes);
    }
    // Memory: the helper's peak after short translated streams, then after
    // streams ten times as long, and what stays resident after them.
    write_settings(true, events, 0);
    for (int i = 0; i < 3; ++i) fetch(helper_port, "/v1/responses", body);
    ProcStat short_streams = proc_stat(pid);
    write_settings(true, events * 10, 0);
    for (int i = 0; i < 3; ++i) fetch(helper_port, "/v1/responses", body);
    ProcStat long_streams = proc_stat(pid);
    fmt::print("helper peak memory: {} KiB after {}-event streams, {} KiB after {}-event streams ({} KiB resident after them)\n",
               short_streams.peak_rss_kib, events, long_streams.peak_rss_kib, events * 10, long_streams.rss_kib);
    if (memory_streams > 0) {
        for (int done = 0; done < memory_streams;) {
            std::vector<std::thread> batch;
            for (int k = 0; k < memory_parallel && done < memory_streams; ++k, ++done)
                batch.emplace_back([&] { fetch(helper_port, "/v1/responses", body); });
            for (auto& t : batch) t.join();
        }
        ProcStat many = proc_stat(pid);
        fmt::print("helper memory after {} more {}-event translated streams, {} at a time: {} KiB resident, {} KiB peak, {} threads\n",
                   memory_streams, events * 10, memory_parallel, many.rss_kib, many.peak_rss_kib, many.threads);
    }
    if (nginx.pid > 0) fmt::print("nginx peak memory: {} KiB\n", proc_stat(nginx.pid).peak_rss_kib);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return 0;
}
