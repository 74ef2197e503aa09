// Benchmark of the proxy path (not a timed test). A loopback fake relay whose
// threads are started before the run and whose connections are kept alive
// streams answers of realistic events (Responses deltas, Chat chunks of
// 200-300 bytes, Messages events), one event per write. A raw-socket client
// fetches them directly, through nginx as a plain reverse proxy (one process,
// no buffering, a pool of kept-alive upstream connections), and through the
// shipped program in helper-only mode, each helper a child process in a home
// of its own: one with a Responses relay profile and the Claude setup, one
// with a Chat Completions profile, and ones with 100 and 1,000 relay profiles
// where the request names the active profile's model or another profile's.
// Several builds of the program can be measured side by side (--helper, once
// per build). Every phase runs its modes in interleaved rounds; the figures
// are medians, and the ratios are taken within the run.
//
//   vvtool_proxy_bench [--helper [LABEL=]PATH]... [--rounds N] [--runs R] [--phases LIST]
//                      [--events LIST] [--paced-events N] [--pace-us P] [--body-mb M]
//                      [--memory-streams S] [--memory-parallel P] [--members N] [--together N]
//                      [--together-events E] [--relay-writes BYTES]
//
// The relay writes each event as a write of its own, or with --relay-writes
// (4096 as relays behind nginx do) an unpaced stream in writes of that many
// bytes, cut wherever they fall. One event per write makes the direct row
// measure the client's reads as much as the relay's writes.
// Phases (default all): latency (first byte of a short stream), flat (streams
// written as fast as loopback takes them, --events each), together (--together
// streams of --together-events fetched at once: the time until the last has
// ended), paced (--paced-events
// written --pace-us apart: CPU per event), body (one request of --body-mb MiB:
// growth of the peak resident size as a multiple of the body, and its time
// against nginx's), members (one request with N, default 100,000, more
// top-level members on each route: the helper's CPU), memory (what stays resident after S translated streams of
// the largest --events, one at a time and P at a time). CPU is the measured
// process's user and system time from /proc (clock ticks, summed over a
// phase). The last lines sum up the goals per build.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "claude/claude.h"
#include "claude/setup_fixture.h"
#include "proxy/fake_relay.h"
#include "proxy/messages_events.h"
#include "testlib/fixtures.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using vv::proxy::testing::Conn;
using vv::proxy::testing::FakeRelay;
using vv::proxy::testing::SeenRequest;
using vv::proxy::testing::Serving;

namespace {

// Relay threads: enough for every kept-alive connection of nginx and the
// helpers to be served at once (idle ones wait in the relay's epoll set).
constexpr int kRelayThreads = 32;
// A helper is given this long to answer its status route after it starts.
constexpr auto kHelperStartLimit = std::chrono::seconds(60);
constexpr int kHelperStartAttempts = 3;
// The client's read size, as a client library's.
constexpr std::size_t kReadSize = 64 * 1024;
// The end of an answer kept to check that the stream ended as it should.
constexpr std::size_t kTailKept = 4096;

// ---------------------------------------------------------------- streams

enum class Kind { Responses, Chat, Messages };

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Responses: return "Responses";
        case Kind::Chat: return "Chat";
        case Kind::Messages: return "Messages";
    }
    return "?";
}

// The text of one delta, as a model's tokens come.
std::string token(int i) { return fmt::format(" token{:06d}", i); }

// A Responses stream as the OpenAI API sends it: each delta event about 250 bytes.
std::vector<std::string> responses_events(int events) {
    std::vector<std::string> out;
    const std::string item = "msg_67c9fdcecf488190bdd9a0409de3a1ec07b8b0ad4e5eb654";
    int seq = 0;
    auto ev = [&](std::string_view type, std::string data) {
        out.push_back(fmt::format("event: {}\ndata: {{\"type\":\"{}\",\"sequence_number\":{},{}}}\n\n", type, type,
                                  seq++, data));
    };
    const std::string response =
        R"("response":{"id":"resp_67c9fdcecf488190bdd9a0409de3a1ec","object":"response","created_at":1741290958,"status":"in_progress","model":"bench","output":[]})";
    ev("response.created", response);
    ev("response.in_progress", response);
    ev("response.output_item.added",
       fmt::format(R"("output_index":0,"item":{{"id":"{}","type":"message","status":"in_progress","content":[],"role":"assistant"}})", item));
    ev("response.content_part.added",
       fmt::format(R"("item_id":"{}","output_index":0,"content_index":0,"part":{{"type":"output_text","annotations":[],"text":""}})", item));
    for (int i = 0; i < events; ++i)
        ev("response.output_text.delta",
           fmt::format(R"("item_id":"{}","output_index":0,"content_index":0,"delta":"{}","logprobs":[],"obfuscation":"Xq3vB")", item, token(i)));
    ev("response.output_text.done",
       fmt::format(R"("item_id":"{}","output_index":0,"content_index":0,"text":"the answer","logprobs":[])", item));
    ev("response.output_item.done",
       fmt::format(R"("output_index":0,"item":{{"id":"{}","type":"message","status":"completed","content":[{{"type":"output_text","annotations":[],"text":"the answer"}}],"role":"assistant"}})", item));
    ev("response.completed",
       R"("response":{"id":"resp_67c9fdcecf488190bdd9a0409de3a1ec","object":"response","created_at":1741290958,"status":"completed","model":"bench","output":[],"usage":{"input_tokens":12,"output_tokens":)" +
           std::to_string(events) + R"(,"total_tokens":)" + std::to_string(events + 12) + "}}");
    return out;
}

// A Chat Completions stream as the OpenAI API sends it: chunks of about 260 bytes.
std::vector<std::string> chat_events(int events) {
    std::vector<std::string> out;
    const std::string head =
        R"(data: {"id":"chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG","object":"chat.completion.chunk","created":1741569952,"model":"gpt-4.1-2025-04-14","service_tier":"default","system_fingerprint":"fp_44added55e","choices":[{"index":0,"delta":)";
    out.push_back(head + R"({"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null}]})" + "\n\n");
    for (int i = 0; i < events; ++i)
        out.push_back(head + fmt::format(R"({{"content":"{}"}},"logprobs":null,"finish_reason":null}}]}})", token(i)) + "\n\n");
    out.push_back(head + R"({},"logprobs":null,"finish_reason":"stop"}]})" + "\n\n");
    out.push_back(
        R"(data: {"id":"chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG","object":"chat.completion.chunk","created":1741569952,"model":"gpt-4.1-2025-04-14","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":)" +
        std::to_string(events) + R"(,"total_tokens":)" + std::to_string(events + 12) + "}}\n\n");
    out.push_back("data: [DONE]\n\n");
    return out;
}

// A Messages stream as the Anthropic API sends it: deltas of about 120 bytes.
std::vector<std::string> messages_events(int events) { return vv::proxy::testing::messages_stream_events(events, token); }

// The relay's answers, built once per length (the relay's own work stays out
// of what is measured), and the length and pacing of the current phase.
class Streams {
public:
    void set(int events, int pace_us) {
        events_ = events;
        pace_us_ = pace_us;
    }
    int pace_us() const { return pace_us_; }
    // How the relay writes an unpaced stream: 0 for one event per write,
    // else this many bytes per write, cut wherever they fall (as relays
    // behind nginx write).
    void set_write_bytes(std::size_t bytes) { write_bytes_ = bytes; }
    std::size_t write_bytes() const { return write_bytes_; }
    std::shared_ptr<const std::string> joined(Kind kind) {
        auto events = get(kind);
        std::lock_guard lock(mutex_);
        auto& slot = joined_[{kind, events_.load()}];
        if (!slot) {
            std::string all;
            for (const auto& e : *events) all += e;
            slot = std::make_shared<const std::string>(std::move(all));
        }
        return slot;
    }
    std::shared_ptr<const std::vector<std::string>> get(Kind kind) {
        int events = events_;
        std::lock_guard lock(mutex_);
        auto& slot = built_[{kind, events}];
        if (!slot) {
            slot = std::make_shared<std::vector<std::string>>(
                kind == Kind::Chat       ? chat_events(events)
                : kind == Kind::Messages ? messages_events(events)
                                         : responses_events(events));
        }
        return slot;
    }

private:
    std::atomic<int> events_{0};
    std::atomic<int> pace_us_{0};
    std::mutex mutex_;
    std::map<std::pair<Kind, int>, std::shared_ptr<std::vector<std::string>>> built_;
    std::atomic<std::size_t> write_bytes_{0};
    std::map<std::pair<Kind, int>, std::shared_ptr<const std::string>> joined_;
};

std::optional<Kind> kind_of(const std::string& target) {
    if (target.find("/chat/completions") != std::string::npos) return Kind::Chat;
    if (target.find("/messages") != std::string::npos) return Kind::Messages;
    if (target.find("/responses") != std::string::npos) return Kind::Responses;
    return std::nullopt;
}

void serve(Streams& streams, Conn& c, const SeenRequest& r) {
    auto kind = kind_of(r.target);
    if (r.method != "POST" || !kind) {
        c.answer(404, "application/json", R"({"error":{"message":"not a bench route"}})");
        return;
    }
    auto events = streams.get(*kind);
    int pace = streams.pace_us();
    c.stream_head();
    if (const std::size_t slice = streams.write_bytes(); slice > 0 && pace == 0) {
        auto all = streams.joined(*kind);
        for (std::size_t at = 0; at < all->size(); at += slice)
            if (!c.chunk(std::string_view(*all).substr(at, slice))) return;
        return;
    }
    for (std::size_t i = 0; i < events->size(); ++i) {
        if (pace > 0 && i > 0) std::this_thread::sleep_for(std::chrono::microseconds(pace));
        if (!c.chunk((*events)[i])) return;
    }
}

// What a client sees of the answer's end: the stream's last event.
const char* end_marker(Kind asked, bool translated) {
    if (translated) return "response.completed";
    switch (asked) {
        case Kind::Responses: return "response.completed";
        case Kind::Chat: return "[DONE]";
        case Kind::Messages: return "message_stop";
    }
    return "";
}

// ---------------------------------------------------------------- client

struct Timing {
    bool ok = false;
    int status = 0;
    std::string tail;  // the answer's last bytes, kept when it failed
    double first_byte_ms = 0;
    double total_ms = 0;
    std::size_t body_bytes = 0;
};

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

struct Request {
    std::string path;
    std::string body;
    bool anthropic = false;
    const char* end = "";
};

// One request on a connection of its own; the answer is read to its end.
Timing fetch(int port, const Request& r) {
    auto start = Clock::now();
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    std::string head = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\n"
        "Authorization: Bearer sk-client\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n",
        r.path, port, r.anthropic ? "anthropic-version: 2023-06-01\r\n" : "", r.body.size());
    std::string_view parts[2] = {head, r.body};
    for (auto part : parts) {
        while (!part.empty()) {
            ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            part.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    Timing t;
    std::string got;  // the head, then the answer's last bytes
    bool in_body = false;
    std::size_t kept = 0;  // body bytes already counted, at the end of `got`
    bool ended = false;    // the stream's last event was seen
    const std::size_t marker = std::strlen(r.end);
    std::vector<char> buf(kReadSize);
    while (true) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        std::size_t from = got.size();
        got.append(buf.data(), static_cast<std::size_t>(n));
        if (in_body && !ended) ended = got.find(r.end, from > marker ? from - marker : 0) != std::string::npos;
        if (!in_body) {
            auto end = got.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            in_body = true;
            std::sscanf(got.c_str(), "HTTP/1.1 %d", &t.status);
            got.erase(0, end + 4);
            ended = got.find(r.end) != std::string::npos;
        }
        if (t.body_bytes == 0 && !got.empty())
            t.first_byte_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        t.body_bytes += got.size() - kept;
        if (got.size() > 2 * kTailKept) got.erase(0, got.size() - kTailKept);
        kept = got.size();
    }
    t.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ::close(fd);
    t.ok = t.status == 200 && ended;
    if (!t.ok) t.tail = got.substr(got.size() > 300 ? got.size() - 300 : 0);
    return t;
}

// ---------------------------------------------------------------- processes

struct ProcStat {
    double cpu_ms = 0;
    long peak_rss_kib = 0;
    long rss_kib = 0;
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
    }
    return s;
}

// Forgets the process's peak resident size, so the next peak is one request's.
void reset_peak(pid_t pid) {
    std::ofstream clear(fmt::format("/proc/{}/clear_refs", pid));
    clear << "5";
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

pid_t spawn(const std::vector<std::string>& argv, const std::optional<fs::path>& home, const fs::path& log) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // A benchmark stopped halfway leaves no helper or nginx behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (home) {
        ::setenv("HOME", home->c_str(), 1);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "CODEX_HOME", "TARNWICK_HELPER_BIND"}) ::unsetenv(v);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
}

void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

bool answers_get(int port, const std::string& path) {
    int fd = connect_loopback(port);
    if (fd < 0) return false;
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // The answer is read to its end: the connection closes cleanly, not with a reset.
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got.starts_with("HTTP/1.1 ");
}

// Waits for a started process to answer on its port (start-up, not a measurement).
bool wait_listening(pid_t pid, int port, const std::string& path) {
    auto until = Clock::now() + kHelperStartLimit;
    while (Clock::now() < until) {
        if (answers_get(port, path)) return true;
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// nginx as a plain reverse proxy of the relay: one process, no buffering of
// the answer or the request, a pool of kept-alive upstream connections.
struct Nginx {
    pid_t pid = -1;
    int port = 0;
    vv::testlib::TempDir dir;

    bool start(const std::string& binary, int relay_port) {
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
  client_max_body_size 0;
  upstream relay {{ server 127.0.0.1:{1}; keepalive 16; }}
  server {{
    listen 127.0.0.1:{2};
    location / {{
      proxy_pass http://relay;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
    }}
  }}
}}
)",
                                       dir.path().string(), relay_port, port);
        vv::testlib::write_text(dir / "nginx.conf", conf);
        pid = spawn({binary, "-p", dir.path().string(), "-c", (dir / "nginx.conf").string(), "-e",
                     (dir / "error.log").string()},
                    std::nullopt, dir / "stdout.log");
        if (wait_listening(pid, port, "/")) return true;
        stop(pid);
        return false;
    }
    ~Nginx() { stop(pid); }
};

std::optional<std::string> find_nginx() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
        if (::access(p, X_OK) == 0) return std::string(p);
    return std::nullopt;
}

// ---------------------------------------------------------------- helper homes

// The settings of a home: the active relay profile (whose model list names
// "bench") and, with more profiles, others as a user collects them, the last
// of which lists "bench-other" and points at the bench relay too.
Json relay_settings(const std::string& relay_url, bool chat, int profiles) {
    Json list = Json::array();
    Json active = {{"id", "bench"},
                   {"name", "Bench"},
                   {"upstreamBaseUrl", relay_url},
                   {"apiKey", "sk-bench"},
                   {"protocol", chat ? "chatCompletions" : "responses"},
                   {"relayMode", "pureApi"},
                   {"modelList", "bench"}};
    if (!chat)
        active["configContents"] =
            fmt::format("model_provider = \"bench\"\n[model_providers.bench]\nbase_url = \"{}\"\n", relay_url);
    list.push_back(active);
    for (int k = 1; k < profiles; ++k) {
        std::string id = fmt::format("other{}", k);
        if (k == profiles - 1) {
            list.push_back({{"id", id},
                            {"name", fmt::format("Other {}", k)},
                            {"upstreamBaseUrl", relay_url},
                            {"apiKey", "sk-other-bench"},
                            {"protocol", "responses"},
                            {"relayMode", "pureApi"},
                            {"modelList", "bench-other"},
                            {"configContents",
                             fmt::format("model_provider = \"{0}\"\n[model_providers.{0}]\nbase_url = \"{1}\"\n", id,
                                         relay_url)}});
            continue;
        }
        list.push_back(
            {{"id", id},
             {"name", fmt::format("Other {}", k)},
             {"upstreamBaseUrl", fmt::format("https://relay{}.example/v1", k)},
             {"apiKey", fmt::format("sk-other-{}", k)},
             {"relayMode", "mixedApi"},
             {"modelList", "gpt-5\ngpt-5-mini"},
             {"configContents",
              fmt::format("model_provider = \"{0}\"\nmodel = \"gpt-5\"\n\n[model_providers.{0}]\nname = \"{0}\"\nbase_url = "
                          "\"https://relay{1}.example/v1\"\n",
                          id, k)}});
    }
    return {{"relayProfiles", list},
            {"activeRelayId", "bench"},
            {"relayProfilesEnabled", true},
            {"activeSelection", {{"kind", "relay"}, {"profileId", "bench"}}}};
}

// The helper homes every build is run in.
enum class Home { Responses, Chat, Profiles100, Profiles1000 };

struct HomeSpec {
    Home home;
    const char* name;
    bool chat;
    int profiles;
};
constexpr HomeSpec kHomes[] = {
    {Home::Responses, "1 profile (Responses) + Claude", false, 1},
    {Home::Chat, "1 profile (Chat)", true, 1},
    {Home::Profiles100, "100 profiles", false, 100},
    {Home::Profiles1000, "1,000 profiles", false, 1000},
};

struct HelperProcess {
    vv::claude::testing::ClaudeSetup home;  // the home folder, with the Claude setup in it
    pid_t pid = -1;
    int port = 0;
    ~HelperProcess() { stop(pid); }
};

struct Build {
    std::string label;
    fs::path binary;
    std::map<Home, std::unique_ptr<HelperProcess>> helpers;
};

// Whether the helper's own log says it listens on `port` (another process on
// this busy machine may have taken a port picked as free and answer on it).
bool logged_listening(const fs::path& home, int port) {
    std::ifstream log(home / ".veroriroveruz" / "vandrel-vivaze.log");
    std::string line;
    const std::string mark = fmt::format("helper_port={} ", port);
    while (std::getline(log, line))
        if (line.find("helper.listening") != std::string::npos && line.find(mark) != std::string::npos) return true;
    return false;
}

// Starts the build's helper in a home of its own; a port lost to another
// process between its pick and the helper's bind is picked again.
bool start_helper(Build& build, const HomeSpec& spec, const FakeRelay& relay) {
    auto h = std::make_unique<HelperProcess>();
    h->home.config["baseUrl"] = relay.base_url("");
    vv::testlib::write_text(h->home.dir / ".veroriroveruz" / "settings.json",
                            relay_settings(relay.base_url("/v1"), spec.chat, spec.profiles).dump());
    for (int attempt = 0; attempt < kHelperStartAttempts; ++attempt) {
        h->port = free_loopback_port();
        h->home.helper_url = fmt::format("http://127.0.0.1:{}", h->port);
        h->home.write();
        h->pid = spawn({build.binary.string(), "--helper-only", "--helper-port", std::to_string(h->port)},
                       h->home.dir.path(), h->home.dir / "helper-output.log");
        auto until = Clock::now() + kHelperStartLimit;
        while (Clock::now() < until) {
            if (::waitpid(h->pid, nullptr, WNOHANG) == h->pid) {
                h->pid = -1;
                break;
            }
            if (logged_listening(h->home.dir.path(), h->port) && answers_get(h->port, "/backend/status")) {
                build.helpers[spec.home] = std::move(h);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop(h->pid);
    }
    fmt::print(stderr, "{}: the helper in the home \"{}\" did not start (see {})\n", build.label, spec.name,
               (h->home.dir / "helper-output.log").string());
    return false;
}

// Whether a child has ended (a zombie not yet waited for counts).
bool exited(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    auto close = content.rfind(')');
    return close == std::string::npos || content.substr(close + 2, 1) == "Z";
}

// ---------------------------------------------------------------- measuring

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Mode {
    std::string name;
    int port = 0;
    pid_t measured = -1;  // the process whose CPU is counted
    Request request;
};

struct Measured {
    std::vector<double> first, total;
    double cpu_ms = 0;
    int fetches = 0;
    int failed = 0;
    std::size_t bytes = 0;
    double first_ms() const { return median(first); }
    double total_ms() const { return median(total); }
};

// Runs every mode `runs` times per round, the rounds interleaved, after one
// warm-up fetch of each.
std::vector<Measured> measure(const std::vector<Mode>& modes, int rounds, int runs) {
    std::vector<Measured> out(modes.size());
    for (const Mode& m : modes) fetch(m.port, m.request);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < modes.size(); ++i) {
            const Mode& m = modes[i];
            ProcStat before = proc_stat(m.measured);
            for (int k = 0; k < runs; ++k) {
                Timing t = fetch(m.port, m.request);
                ++out[i].fetches;
                if (!t.ok) {
                    if (out[i].failed++ == 0)
                        fmt::print(stderr, "{}: status {}{}, the answer ends with: {}\n", m.name, t.status,
                                   exited(m.measured) ? " (the process has exited)" : "", t.tail);
                    continue;
                }
                out[i].first.push_back(t.first_byte_ms);
                out[i].total.push_back(t.total_ms);
                out[i].bytes = t.body_bytes;
            }
            out[i].cpu_ms += proc_stat(m.measured).cpu_ms - before.cpu_ms;
        }
    }
    return out;
}

// The figures the summary reads, by name.
std::map<std::string, double> g_figures;

void print_rows(const std::vector<Mode>& modes, const std::vector<Measured>& got, int events, const std::string& key) {
    double direct_first = 0, direct_total = 0, nginx_total = 0;
    for (std::size_t i = 0; i < modes.size(); ++i) {
        const Mode& m = modes[i];
        const Measured& r = got[i];
        std::string row = fmt::format("  {:<44} first byte {:7.2f} ms  total {:8.2f} ms", m.name, r.first_ms(), r.total_ms());
        bool direct = m.measured <= 0;
        if (direct) {
            direct_first = r.first_ms();
            direct_total = r.total_ms();
        } else {
            row += fmt::format("  {:6.3f}x direct  first byte {:+6.2f} ms", direct_total > 0 ? r.total_ms() / direct_total : 0,
                               r.first_ms() - direct_first);
            if (m.name.starts_with("nginx")) nginx_total = r.total_ms();
            else if (nginx_total > 0) row += fmt::format("  {:6.3f}x nginx", r.total_ms() / nginx_total);
            if (r.fetches > 0 && events > 0)
                row += fmt::format("  CPU {:6.2f} us/event", r.cpu_ms * 1000.0 / (r.fetches * static_cast<double>(events)));
        }
        if (r.failed > 0) row += fmt::format("  ({} of {} FAILED)", r.failed, r.fetches);
        fmt::print("{}  ({} bytes)\n", row, r.bytes);
        std::string k = key + "/" + m.name;
        g_figures[k + "/first"] = r.first_ms();
        g_figures[k + "/total"] = r.total_ms();
        if (r.fetches > 0 && events > 0) g_figures[k + "/cpu"] = r.cpu_ms * 1000.0 / (r.fetches * static_cast<double>(events));
    }
    std::fflush(stdout);
}

std::string stream_body(const std::string& model) {
    return fmt::format(R"({{"model":"{}","stream":true,"input":[{{"type":"message","role":"user","content":[{{"type":"input_text","text":"go"}}]}}]}})",
                       model);
}

std::string messages_body(const std::string& model) {
    return fmt::format(R"({{"model":"{}","stream":true,"max_tokens":64000,"messages":[{{"role":"user","content":"go"}}]}})",
                       vv::claude::claude_route_model_id(model));
}

Request responses_request(const std::string& path, const std::string& model, bool translated = false) {
    return {path, stream_body(model), false, end_marker(Kind::Responses, translated)};
}
Request chat_request(const std::string& path) {
    return {path, R"({"model":"bench","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"go"}]})",
            false, end_marker(Kind::Chat, false)};
}
Request claude_request(const std::string& path) {
    return {path, messages_body("m-a"), true, end_marker(Kind::Messages, false)};
}

struct Bench {
    FakeRelay* relay;
    Streams* streams;
    Nginx* nginx;  // null without nginx
    std::vector<Build>* builds;
    int rounds;
    int runs;

    int port_of(const Build& b, Home h) const { return b.helpers.at(h)->port; }
    pid_t pid_of(const Build& b, Home h) const { return b.helpers.at(h)->pid; }

    // A route's modes: direct, through nginx, through each build's helper.
    std::vector<Mode> route_modes(Kind kind) const {
        std::vector<Mode> modes;
        auto direct_request = kind == Kind::Chat       ? chat_request("/v1/chat/completions")
                              : kind == Kind::Messages ? claude_request("/v1/messages")
                                                       : responses_request("/v1/responses", "bench");
        modes.push_back({fmt::format("direct {}", kind_name(kind)), relay->port(), -1, direct_request});
        if (nginx) modes.push_back({fmt::format("nginx {}", kind_name(kind)), nginx->port, nginx->pid, direct_request});
        for (const Build& b : *builds) {
            switch (kind) {
                case Kind::Responses:
                    modes.push_back({fmt::format("{} Responses pass-through", b.label), port_of(b, Home::Responses),
                                     pid_of(b, Home::Responses), responses_request("/v1/responses", "bench")});
                    break;
                case Kind::Chat:
                    modes.push_back({fmt::format("{} Chat -> Responses", b.label), port_of(b, Home::Chat),
                                     pid_of(b, Home::Chat), responses_request("/v1/responses", "bench", true)});
                    break;
                case Kind::Messages:
                    modes.push_back({fmt::format("{} Messages pass-through", b.label), port_of(b, Home::Responses),
                                     pid_of(b, Home::Responses), claude_request("/v1/messages")});
                    break;
            }
        }
        return modes;
    }

    void latency(int events) {
        streams->set(events, 0);
        std::vector<Mode> modes = route_modes(Kind::Responses);
        for (const Build& b : *builds) {
            struct Case {
                Home home;
                const char* model;
                const char* name;
            };
            for (Case c : {Case{Home::Profiles100, "bench", "100 profiles, active model"},
                           Case{Home::Profiles100, "bench-other", "100 profiles, other profile's model"},
                           Case{Home::Profiles1000, "bench", "1,000 profiles, active model"},
                           Case{Home::Profiles1000, "bench-other", "1,000 profiles, other profile's model"}})
                modes.push_back({fmt::format("{} {}", b.label, c.name), port_of(b, c.home), pid_of(b, c.home),
                                 responses_request("/v1/responses", c.model)});
        }
        fmt::print("first byte: Responses streams of {} events, {} rounds x {} runs\n", events, rounds, runs * 3);
        print_rows(modes, measure(modes, rounds, runs * 3), 0, "latency");
    }

    void flat(int events) {
        streams->set(events, 0);
        for (Kind kind : {Kind::Responses, Kind::Chat, Kind::Messages}) {
            std::vector<Mode> modes = route_modes(kind);
            fmt::print("flat out: {} streams of {} events, {} rounds x {} runs\n", kind_name(kind), events, rounds, runs);
            print_rows(modes, measure(modes, rounds, runs), events, fmt::format("flat/{}/{}", kind_name(kind), events));
        }
    }

    void paced(int events, int pace_us) {
        streams->set(events, pace_us);
        std::vector<Mode> modes = route_modes(Kind::Responses);
        fmt::print("paced: Responses streams of {} events {} us apart, {} rounds x 1 run\n", events, pace_us, rounds);
        print_rows(modes, measure(modes, rounds, 1), events, "paced");
    }

    // `count` Responses streams of `events` each fetched at once, in
    // interleaved rounds: the time until the last one has ended.
    void together(int events, int count) {
        streams->set(events, 0);
        std::vector<Mode> modes = route_modes(Kind::Responses);
        std::vector<Measured> got(modes.size());
        for (const Mode& m : modes) fetch(m.port, m.request);
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < modes.size(); ++i) {
                const Mode& m = modes[i];
                ProcStat before = proc_stat(m.measured);
                std::atomic<int> failed{0};
                auto start = Clock::now();
                std::vector<std::thread> batch;
                for (int k = 0; k < count; ++k)
                    batch.emplace_back([&] {
                        if (!fetch(m.port, m.request).ok) ++failed;
                    });
                for (auto& t : batch) t.join();
                got[i].total.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                got[i].first.push_back(0);
                got[i].cpu_ms += proc_stat(m.measured).cpu_ms - before.cpu_ms;
                got[i].fetches += count;
                got[i].failed += failed.load();
            }
        }
        fmt::print("together: {} Responses streams of {} events at once, {} rounds (total: until the last has ended)\n",
                   count, events, rounds);
        print_rows(modes, got, events, fmt::format("together/{}", events));
    }

    // One large request at a time; the relay answers each with a short stream.
    void body(std::size_t mib) {
        streams->set(10, 0);
        std::string session = large_responses_body(mib, false), small = large_responses_body(mib, true);
        std::string claude = large_messages_body(mib, false), claude_small = large_messages_body(mib, true);
        struct Case {
            std::string name;
            int port;
            pid_t pid;
            Request request;
        };
        std::vector<Case> cases;
        if (nginx) {
            cases.push_back({"nginx Responses", nginx->port, nginx->pid, {"/v1/responses", session, false, "response.completed"}});
            cases.push_back({"nginx Chat", nginx->port, nginx->pid, {"/v1/chat/completions", session, false, "[DONE]"}});
            cases.push_back({"nginx Messages", nginx->port, nginx->pid, {"/v1/messages", claude, true, "message_stop"}});
        }
        for (const Build& b : *builds) {
            cases.push_back({b.label + " pass-through", port_of(b, Home::Responses), pid_of(b, Home::Responses),
                             {"/v1/responses", session, false, "response.completed"}});
            cases.push_back({b.label + " translated", port_of(b, Home::Chat), pid_of(b, Home::Chat),
                             {"/v1/responses", session, false, "response.completed"}});
            cases.push_back({b.label + " translated, small items", port_of(b, Home::Chat), pid_of(b, Home::Chat),
                             {"/v1/responses", small, false, "response.completed"}});
            cases.push_back({b.label + " Messages", port_of(b, Home::Responses), pid_of(b, Home::Responses),
                             {"/v1/messages", claude, true, "message_stop"}});
            cases.push_back({b.label + " Messages, small turns", port_of(b, Home::Responses), pid_of(b, Home::Responses),
                             {"/v1/messages", claude_small, true, "message_stop"}});
        }
        // Each helper's resident size before the first large request: a
        // request's growth is counted from there, so memory an earlier request
        // left resident counts against the later one rather than hiding its peak.
        std::map<pid_t, long> idle_kib;
        for (const Case& c : cases) idle_kib.emplace(c.pid, proc_stat(c.pid).rss_kib);
        std::vector<std::vector<double>> times(cases.size()), peaks(cases.size()), cpus(cases.size());
        std::vector<int> failed(cases.size());
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < cases.size(); ++i) {
                const Case& c = cases[i];
                reset_peak(c.pid);
                ProcStat before = proc_stat(c.pid);
                Timing t = fetch(c.port, c.request);
                ProcStat after = proc_stat(c.pid);
                if (!t.ok && failed[i]++ == 0)
                    fmt::print(stderr, "{}: status {}{}, the answer ends with: {}\n", c.name, t.status,
                               exited(c.pid) ? " (the process has exited)" : "", t.tail);
                times[i].push_back(t.total_ms);
                peaks[i].push_back(static_cast<double>(after.peak_rss_kib - idle_kib[c.pid]) * 1024.0 /
                                   static_cast<double>(c.request.body.size()));
                cpus[i].push_back(after.cpu_ms - before.cpu_ms);
            }
        }
        fmt::print("one request of {} MiB ({} rounds): peak resident size above the process's size before the first one / body, time\n",
                   mib, rounds);
        std::map<std::string, double> nginx_time;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            double t = median(times[i]);
            std::string row = fmt::format("  {:<44} peak {:5.2f}x body  time {:8.1f} ms  CPU {:7.1f} ms", c.name,
                                          median(peaks[i]), t, median(cpus[i]));
            std::string route = c.request.path == "/v1/messages" ? "Messages"
                                : c.name.find("translated") != std::string::npos ? "Chat"
                                : c.request.path.find("chat") != std::string::npos ? "Chat"
                                                                                    : "Responses";
            if (c.name.starts_with("nginx")) nginx_time[route] = t;
            else if (nginx_time.count(route)) row += fmt::format("  {:6.2f}x nginx's time", t / nginx_time[route]);
            if (failed[i] > 0) row += fmt::format("  ({} FAILED)", failed[i]);
            fmt::print("{}\n", row);
            g_figures["body/" + c.name + "/peak"] = median(peaks[i]);
            g_figures["body/" + c.name + "/time"] = t;
            if (!c.name.starts_with("nginx") && nginx_time.count(route))
                g_figures["body/" + c.name + "/vs-nginx"] = t / nginx_time[route];
        }
        std::fflush(stdout);
    }

    // One request whose body has `count` top-level members besides the ones
    // its route reads, on every route that takes a large body: the helper's
    // CPU for it, which must not grow faster than the members.
    void members(int count) {
        streams->set(10, 0);
        std::string extra;
        for (int i = 0; i < count; ++i) extra += fmt::format(R"(,"m{:06d}":0)", i);
        auto with_members = [&](std::string body) { return body.insert(body.size() - 1, extra); };
        struct Case {
            std::string name;
            int port;
            pid_t pid;
            Request request;
        };
        std::vector<Case> cases;
        for (const Build& b : *builds) {
            Request responses = responses_request("/v1/responses", "bench"), translated = responses_request("/v1/responses", "bench", true);
            Request chat = chat_request("/v1/chat/completions"), messages = claude_request("/v1/messages");
            for (Request* r : {&responses, &translated, &chat, &messages}) r->body = with_members(r->body);
            cases.push_back({b.label + " Responses pass-through", port_of(b, Home::Responses), pid_of(b, Home::Responses), responses});
            cases.push_back({b.label + " Chat -> Responses", port_of(b, Home::Chat), pid_of(b, Home::Chat), translated});
            cases.push_back({b.label + " Chat Completions", port_of(b, Home::Chat), pid_of(b, Home::Chat), chat});
            cases.push_back({b.label + " Messages", port_of(b, Home::Responses), pid_of(b, Home::Responses), messages});
        }
        std::vector<std::vector<double>> times(cases.size()), cpus(cases.size());
        std::vector<int> failed(cases.size());
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < cases.size(); ++i) {
                const Case& c = cases[i];
                ProcStat before = proc_stat(c.pid);
                Timing t = fetch(c.port, c.request);
                ProcStat after = proc_stat(c.pid);
                if (!t.ok && failed[i]++ == 0)
                    fmt::print(stderr, "{}: status {}, the answer ends with: {}\n", c.name, t.status, t.tail);
                times[i].push_back(t.total_ms);
                cpus[i].push_back(after.cpu_ms - before.cpu_ms);
            }
        }
        // The CPU is counted in clock ticks (10 ms), about as long as the
        // request takes: the ticks of all rounds shared out over the rounds
        // tell more than the median of a few ticks.
        fmt::print("one request with {} more top-level members ({} rounds): time (median) and the helper's CPU (mean)\n",
                   count, rounds);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            double cpu = 0;
            for (double c : cpus[i]) cpu += c;
            cpu /= static_cast<double>(cpus[i].size());
            std::string row = fmt::format("  {:<44} {:7.1f} KiB  time {:8.1f} ms  CPU {:7.1f} ms", cases[i].name,
                                          static_cast<double>(cases[i].request.body.size()) / 1024.0, median(times[i]),
                                          cpu);
            if (failed[i] > 0) row += fmt::format("  ({} FAILED)", failed[i]);
            fmt::print("{}\n", row);
            g_figures["members/" + cases[i].name + "/cpu"] = cpu;
        }
        std::fflush(stdout);
    }

    void memory(int events, int streams_count, int parallel) {
        streams->set(events, 0);
        fmt::print("resident size after {} translated streams of {} events\n", streams_count, events);
        for (const Build& b : *builds) {
            int port = port_of(b, Home::Chat);
            pid_t pid = pid_of(b, Home::Chat);
            Request r = responses_request("/v1/responses", "bench", true);
            for (int i = 0; i < streams_count; ++i) fetch(port, r);
            double serial = static_cast<double>(proc_stat(pid).rss_kib) / 1024.0;
            for (int done = 0; done < streams_count;) {
                std::vector<std::thread> batch;
                for (int k = 0; k < parallel && done < streams_count; ++k, ++done)
                    batch.emplace_back([&] { fetch(port, r); });
                for (auto& t : batch) t.join();
            }
            double together = static_cast<double>(proc_stat(pid).rss_kib) / 1024.0;
            fmt::print("  {:<44} {:6.1f} MiB one at a time, {:6.1f} MiB {} at a time\n", b.label, serial, together,
                       parallel);
            g_figures["memory/" + b.label + "/serial"] = serial;
            g_figures["memory/" + b.label + "/parallel"] = together;
        }
        std::fflush(stdout);
    }

    // A Responses request of about `mib` MiB. Not small: a long Codex
    // session's history (messages, tool calls with their outputs, now and
    // then a screenshot as a data URL), where long strings carry most of the
    // bytes; small: as many bytes in items of a hundred bytes each, the worst
    // case for a parsed tree.
    static std::string large_responses_body(std::size_t mib, bool small) {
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

    // A Messages request of about `mib` MiB: a Claude Code session's history
    // of text turns and tool results, or (small) of many short turns, a system
    // message among every ten.
    static std::string large_messages_body(std::size_t mib, bool small) {
        const std::size_t want = mib << 20;
        std::string text(1024, 'a'), output(16 * 1024, 'o');
        std::string out = fmt::format(R"({{"model":"{}","stream":true,"max_tokens":64000,"system":")",
                                      vv::claude::claude_route_model_id("m-a")) +
                          std::string(8192, 's') + R"(","messages":[)";
        for (std::size_t i = 0; out.size() < want; ++i) {
            if (i > 0) out += ',';
            if (small) {
                out += i % 10 == 9 ? fmt::format(R"({{"role":"system","content":"note {}"}})", i)
                                   : fmt::format(R"({{"role":"{}","content":[{{"type":"text","text":"turn {}"}}]}})",
                                                 i % 2 ? "assistant" : "user", i);
                continue;
            }
            switch (i % 3) {
                case 0: out += R"({"role":"user","content":[{"type":"text","text":")" + text + "\"}]}"; break;
                case 1:
                    out += fmt::format(R"({{"role":"assistant","content":[{{"type":"tool_use","id":"toolu_{0}","name":"Bash","input":{{"command":"ls src/{0}"}}}}]}})", i);
                    break;
                default:
                    out += fmt::format(R"({{"role":"user","content":[{{"type":"tool_result","tool_use_id":"toolu_{}","content":"{}"}}]}})", i - 1, output);
            }
        }
        out += R"(,{"role":"user","content":"go"}]})";
        return out;
    }
};

std::vector<int> int_list(const std::string& text) {
    std::vector<int> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!part.empty()) out.push_back(std::stoi(part));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

double figure(const std::string& key) {
    auto it = g_figures.find(key);
    return it == g_figures.end() ? 0 : it->second;
}

std::string ratio(double a, double b) { return a > 0 && b > 0 ? fmt::format("{:.2f}x", a / b) : "-"; }

// The goals of the proxy path, per build, from the figures above.
void summary(const std::vector<Build>& builds, const std::vector<int>& events, bool have_nginx, int together_events,
             int together_streams) {
    fmt::print("summary (medians; ratios within this run)\n");
    auto has = [&](int e) { return std::find(events.begin(), events.end(), e) != events.end(); };
    for (const Build& b : builds) {
        const std::string& l = b.label;
        fmt::print("  {}:\n", l);
        for (int e : {5000, 50000}) {
            if (!has(e)) continue;
            std::string k = fmt::format("flat/Responses/{}/", e);
            fmt::print("    Responses pass-through {} events, total / nginx: {}  (/ direct {}; nginx / direct {})\n", e,
                       ratio(figure(k + l + " Responses pass-through/total"), figure(k + "nginx Responses/total")),
                       ratio(figure(k + l + " Responses pass-through/total"), figure(k + "direct Responses/total")),
                       ratio(figure(k + "nginx Responses/total"), figure(k + "direct Responses/total")));
        }
        if (std::string k = fmt::format("together/{}/", together_events); figure(k + "direct Responses/total") > 0)
            fmt::print("    {} streams of {} events at once, total / nginx: {}  ({:.1f} ms; nginx {:.1f} ms, direct {:.1f} ms)\n",
                       together_streams, together_events,
                       ratio(figure(k + l + " Responses pass-through/total"), figure(k + "nginx Responses/total")),
                       figure(k + l + " Responses pass-through/total"), figure(k + "nginx Responses/total"),
                       figure(k + "direct Responses/total"));
        double direct_first = figure("latency/direct Responses/first");
        auto plus = [&](const std::string& name) {
            double f = figure("latency/" + l + " " + name + "/first");
            return f > 0 ? fmt::format("{:+.2f} ms", f - direct_first) : std::string("-");
        };
        fmt::print("    first byte - direct, active profile's model: 1 profile {}, 100 profiles {}, 1,000 profiles {}\n",
                   plus("Responses pass-through"), plus("100 profiles, active model"), plus("1,000 profiles, active model"));
        fmt::print("    first byte - direct, other profile's model: 100 profiles {}, 1,000 profiles {}\n",
                   plus("100 profiles, other profile's model"), plus("1,000 profiles, other profile's model"));
        if (have_nginx) {
            double h = figure("paced/" + l + " Responses pass-through/cpu"), n = figure("paced/nginx Responses/cpu");
            fmt::print("    paced, CPU per event: {:.2f} us against nginx's {:.2f} us = {}  (total / direct {})\n", h, n,
                       ratio(h, n),
                       ratio(figure("paced/" + l + " Responses pass-through/total"), figure("paced/direct Responses/total")));
        }
        for (int e : {5000, 50000}) {
            if (!has(e)) continue;
            std::string k = fmt::format("flat/Chat/{}/", e);
            fmt::print("    Chat -> Responses {} events, total / direct Chat: {}\n", e,
                       ratio(figure(k + l + " Chat -> Responses/total"), figure(k + "direct Chat/total")));
        }
        for (int e : {5000, 20000}) {
            if (!has(e)) continue;
            std::string k = fmt::format("flat/Messages/{}/", e);
            fmt::print("    Messages pass-through {} events, total / direct: {}  (nginx's {})\n", e,
                       ratio(figure(k + l + " Messages pass-through/total"), figure(k + "direct Messages/total")),
                       ratio(figure(k + "nginx Messages/total"), figure(k + "direct Messages/total")));
        }
        if (figure("body/" + l + " translated/peak") > 0) {
            fmt::print("    large request, peak / body: translated {:.2f}x (small items {:.2f}x), Messages {:.2f}x "
                       "(small turns {:.2f}x), pass-through {:.2f}x\n",
                       figure("body/" + l + " translated/peak"), figure("body/" + l + " translated, small items/peak"),
                       figure("body/" + l + " Messages/peak"), figure("body/" + l + " Messages, small turns/peak"),
                       figure("body/" + l + " pass-through/peak"));
            fmt::print("    large request, time / nginx's: pass-through {:.2f}x, translated {:.2f}x, Messages {:.2f}x\n",
                       figure("body/" + l + " pass-through/vs-nginx"), figure("body/" + l + " translated/vs-nginx"),
                       figure("body/" + l + " Messages/vs-nginx"));
        }
        if (figure("memory/" + l + "/serial") > 0)
            fmt::print("    resident after the translated streams: {:.1f} MiB one at a time, {:.1f} MiB together\n",
                       figure("memory/" + l + "/serial"), figure("memory/" + l + "/parallel"));
    }
}

double load_average() {
    std::ifstream f("/proc/loadavg");
    double l = 0;
    f >> l;
    return l;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Build> builds;
    int rounds = 5, runs = 3;
    std::string phases = "latency,flat,together,paced,body,members,memory";
    std::vector<int> events = {5000, 20000, 50000};
    int paced_events = 1000, pace_us = 2000, latency_events = 20;
    std::size_t body_mb = 32;
    int memory_streams = 40, memory_parallel = 8;
    int member_count = 100000;
    int together_streams = 8, together_events = 5000;
    std::size_t relay_write_bytes = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--helper") {
            auto eq = v.find('=');
            builds.push_back({eq == std::string::npos ? fmt::format("helper{}", builds.size() + 1) : v.substr(0, eq),
                              eq == std::string::npos ? v : v.substr(eq + 1), {}});
        } else if (a == "--rounds") rounds = std::max(1, std::stoi(v));
        else if (a == "--runs") runs = std::max(1, std::stoi(v));
        else if (a == "--phases") phases = v;
        else if (a == "--events") events = int_list(v);
        else if (a == "--paced-events") paced_events = std::stoi(v);
        else if (a == "--pace-us") pace_us = std::stoi(v);
        else if (a == "--body-mb") body_mb = std::stoul(v);
        else if (a == "--memory-streams") memory_streams = std::stoi(v);
        else if (a == "--memory-parallel") memory_parallel = std::max(1, std::stoi(v));
        else if (a == "--members") member_count = std::stoi(v);
        else if (a == "--together") together_streams = std::max(1, std::stoi(v));
        else if (a == "--together-events") together_events = std::max(1, std::stoi(v));
        else if (a == "--relay-writes") relay_write_bytes = std::stoul(v);
        else {
            fmt::print(stderr, "unknown option {}\n", a);
            return 2;
        }
    }
    if (builds.empty())
        builds.push_back({"helper", fs::absolute(fs::path(argv[0])).parent_path() / "../../app/vandrel-vivaze", {}});
    auto phase = [&](std::string_view name) { return phases.find(name) != std::string::npos; };

    Streams streams;
    streams.set_write_bytes(relay_write_bytes);
    FakeRelay relay([&](Conn& c, const SeenRequest& r) { serve(streams, c, r); }, Serving::pool(kRelayThreads));
    relay.forget_requests();

    for (Build& b : builds)
        for (const HomeSpec& spec : kHomes)
            if (!start_helper(b, spec, relay)) return 1;

    std::optional<Nginx> nginx;
    if (auto binary = find_nginx()) {
        nginx.emplace();
        if (!nginx->start(*binary, relay.port())) {
            fmt::print("nginx did not start (see {}): the nginx rows are skipped\n", (nginx->dir / "error.log").string());
            nginx.reset();
        }
    } else {
        fmt::print("nginx is not installed (Debian package nginx-light): the nginx rows are skipped\n");
    }

    fmt::print("load average {:.1f} on {} cores at the start; builds:", load_average(), std::thread::hardware_concurrency());
    for (const Build& b : builds) fmt::print(" {}={}", b.label, b.binary.string());
    fmt::print("\n");
    Bench bench{&relay, &streams, nginx ? &*nginx : nullptr, &builds, rounds, runs};
    if (phase("latency")) bench.latency(latency_events);
    if (phase("flat"))
        for (int e : events) bench.flat(e);
    if (phase("together")) bench.together(together_events, together_streams);
    if (phase("paced")) bench.paced(paced_events, pace_us);
    if (phase("body") && body_mb > 0) bench.body(body_mb);
    if (phase("members") && member_count > 0) bench.members(member_count);
    if (phase("memory") && !events.empty()) bench.memory(*std::max_element(events.begin(), events.end()), memory_streams, memory_parallel);
    summary(builds, events, nginx.has_value(), together_events, together_streams);
    for (const Build& b : builds)
        for (const HomeSpec& spec : kHomes) {
            const auto& h = b.helpers.at(spec.home);
            if (!exited(h->pid)) continue;
            fmt::print("{}: the helper in the home \"{}\" ended during the run; its output and last log lines:\n", b.label,
                       spec.name);
            std::ifstream out(h->home.dir / "helper-output.log"), log(h->home.dir / ".veroriroveruz" / "vandrel-vivaze.log");
            std::string line;
            while (std::getline(out, line)) fmt::print("  {}\n", line);
            std::vector<std::string> last;
            while (std::getline(log, line)) last.push_back(line.substr(0, 400));
            for (std::size_t i = last.size() > 8 ? last.size() - 8 : 0; i < last.size(); ++i) fmt::print("  {}\n", last[i]);
        }
    fmt::print("load average {:.1f} at the end\n", load_average());
    return 0;
}
