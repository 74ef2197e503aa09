#include "http/client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "common/text.h"
#include "http/url.h"
#include "platform/env.h"
#include "platform/env.h"

namespace vv::http {

namespace {

bool iequal(std::string_view a, std::string_view b) { return text::iequals_ascii(a, b); }

// The system's public roots, read once: an extra root is added to them, since
// a certificate blob given to curl replaces its default bundle.
const std::string& platform_root_bundle() {
    static const std::string bundle = [] {
        std::vector<std::string> candidates;
        if (const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW); info && info->cainfo)
            candidates.emplace_back(info->cainfo);
        candidates.emplace_back("/etc/ssl/certs/ca-certificates.crt");
        candidates.emplace_back("/etc/pki/tls/certs/ca-bundle.crt");
        candidates.emplace_back("/etc/ssl/cert.pem");
        for (const auto& c : candidates) {
            std::ifstream in(c, std::ios::binary);
            if (!in) continue;
            std::stringstream ss;
            ss << in.rdbuf();
            if (!ss.str().empty()) return ss.str();
        }
        return std::string();
    }();
    return bundle;
}

// The system's public roots: the bundle that SSL_CERT_FILE names (OpenSSL's
// own way to replace the system store) when it is set and readable, else the
// platform's bundle.
std::string system_root_bundle_override() {
    auto file = platform::env_text("SSL_CERT_FILE");
    if (!file || file->empty()) return {};
    std::ifstream in(*file, std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    return ss.str();
}

std::string system_root_bundle() {
    std::string replaced = system_root_bundle_override();
    return replaced.empty() ? platform_root_bundle() : replaced;
}

// True when the text holds at least one PEM certificate and nothing OpenSSL refuses.
bool pem_certificates_valid(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!bio) return false;
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_free(cert);
        ++count;
    }
    BIO_free(bio);
    return count > 0;
}

}  // namespace

// ---- requests and heads -------------------------------------------------

bool header_value_valid(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

bool header_name_valid(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!tchar || c == 0) return false;
    }
    return true;
}

Request& Request::set_header(std::string name, std::string value, bool sensitive) {
    std::erase_if(headers, [&](const Header& h) { return iequal(h.name, name); });
    headers.push_back({std::move(name), std::move(value), sensitive});
    return *this;
}

Request& Request::add_header(std::string name, std::string value, bool sensitive) {
    headers.push_back({std::move(name), std::move(value), sensitive});
    return *this;
}

Request& Request::bearer(std::string_view token) {
    return set_header("Authorization", "Bearer " + std::string(token), true);
}

const Header* Request::find_header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequal(h.name, name)) return &h;
    return nullptr;
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return std::string_view(v);
    return std::nullopt;
}

namespace detail {
void keep_until_exit(std::shared_ptr<void> completion) {
    static std::mutex m;
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    std::lock_guard lock(m);
    kept->push_back(std::move(completion));
}
}  // namespace detail

// ---- shared state -------------------------------------------------------

namespace detail {

struct ClientCore {
    ClientConfig config;
    CURLSH* share = nullptr;
    std::string ca_blob;        // empty: curl's default bundle
    std::string proxy_ca_blob;  // the proxy connection's roots; empty: as ca_blob
    std::mutex idle_mutex;
    std::vector<CURL*> idle;

    ~ClientCore() {
        for (CURL* e : idle) curl_easy_cleanup(e);
        if (share) curl_share_cleanup(share);
    }
};

struct Transfer : std::enable_shared_from_this<Transfer> {
    // Set when the request is sent; read by the network thread.
    std::shared_ptr<ClientCore> client;
    Request request;
    std::string url;
    bool https = false;
    std::size_t limit = 1 << 20;
    std::optional<std::chrono::steady_clock::time_point> head_deadline;

    // Network thread only.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    ResponseHead pending;
    bool follow = false;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Shared with the consumer, under `m`.
    std::mutex m;
    std::optional<HttpResult<ResponseHead>> head;
    std::deque<std::string> chunks;
    std::size_t queued = 0;
    bool finished = false;
    std::optional<Failure> failure;
    bool paused = false;
    bool resume_posted = false;
    bool cancel_requested = false;
    std::function<void()> wake;

    // Takes the stored wake function under the lock; the caller runs it after unlocking.
    std::function<void()> take_wake() {
        std::function<void()> w;
        w.swap(wake);
        return w;
    }
};

}  // namespace detail

namespace {

using detail::ClientCore;
using detail::Transfer;

void run_wake(std::function<void()> w) {
    if (w) w();
}

void publish_head(Transfer& t, HttpResult<ResponseHead> head) {
    std::function<void()> w;
    {
        std::lock_guard lock(t.m);
        if (t.head) return;
        t.head = std::move(head);
        w = t.take_wake();
    }
    run_wake(std::move(w));
}

FailureKind classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return FailureKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_PROXY:
            return FailureKind::Connect;
        case CURLE_WRITE_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:
            return FailureKind::Cancelled;
        default: return FailureKind::Transport;
    }
}

// ---- the network thread -------------------------------------------------

class Engine {
public:
    static Engine& get() {
        static Engine* e = new Engine();  // lives as long as the process; stopped at exit
        return *e;
    }

    void start(std::shared_ptr<Transfer> t) { post(Command{Command::Start, std::move(t)}); }
    void cancel(std::shared_ptr<Transfer> t) { post(Command{Command::Cancel, std::move(t)}); }
    void resume(std::shared_ptr<Transfer> t) { post(Command{Command::Resume, std::move(t)}); }

private:
    struct Command {
        enum Kind { Start, Cancel, Resume } kind;
        std::shared_ptr<Transfer> t;
    };

    Engine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        thread_ = std::thread([this] { run(); });
        std::atexit([] { Engine::get().stop(); });
    }

    void post(Command c) {
        {
            std::lock_guard lock(commands_mutex_);
            commands_.push_back(std::move(c));
        }
        curl_multi_wakeup(multi_);
    }

    void stop() {
        stopping_ = true;
        curl_multi_wakeup(multi_);
        if (thread_.joinable()) thread_.join();
    }

    void run() {
        while (!stopping_) {
            int timeout_ms = 1000;
            auto now = std::chrono::steady_clock::now();
            for (auto& [_, t] : active_) {
                if (!t->head_deadline) continue;
                auto left = std::chrono::duration_cast<Millis>(*t->head_deadline - now).count();
                timeout_ms = int(std::clamp<long long>(left + 1, 0, timeout_ms));
            }
            curl_multi_poll(multi_, nullptr, 0, timeout_ms, nullptr);
            std::vector<Command> commands;
            {
                std::lock_guard lock(commands_mutex_);
                commands.swap(commands_);
            }
            for (auto& c : commands) handle(c);
            int running = 0;
            curl_multi_perform(multi_, &running);
            while (CURLMsg* msg = curl_multi_info_read(multi_, &running)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Transfer* raw = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
                CURLcode result = msg->data.result;
                auto it = active_.find(raw);
                if (it == active_.end()) continue;
                auto t = it->second;
                if (result == CURLE_OK) {
                    finish(*t, std::nullopt);
                } else {
                    std::string detail = t->errbuf[0] ? t->errbuf : curl_easy_strerror(result);
                    finish(*t, Failure{classify(result), Error(detail)});
                }
            }
            check_head_deadlines();
        }
    }

    void handle(Command& c) {
        Transfer& t = *c.t;
        switch (c.kind) {
            case Command::Start: {
                if (auto failure = setup(t)) {
                    release_easy(t);
                    publish_failure(t, std::move(*failure));
                    return;
                }
                bool cancelled = false;
                {
                    std::lock_guard lock(t.m);
                    cancelled = t.cancel_requested;
                }
                if (cancelled) {
                    release_easy(t);
                    publish_failure(t, Failure{FailureKind::Cancelled, Error("request cancelled")});
                    return;
                }
                curl_multi_add_handle(multi_, t.easy);
                active_.emplace(&t, c.t);
                break;
            }
            case Command::Cancel:
                if (active_.count(&t)) finish(t, Failure{FailureKind::Cancelled, Error("request cancelled")});
                break;
            case Command::Resume: {
                if (!active_.count(&t)) break;
                {
                    std::lock_guard lock(t.m);
                    t.paused = false;
                    t.resume_posted = false;
                }
                curl_easy_pause(t.easy, CURLPAUSE_CONT);
                break;
            }
        }
    }

    void check_head_deadlines() {
        auto now = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<Transfer>> expired;
        for (auto& [_, t] : active_) {
            if (!t->head_deadline || now < *t->head_deadline) continue;
            std::lock_guard lock(t->m);
            if (!t->head) expired.push_back(t);
        }
        for (auto& t : expired)
            finish(*t, Failure{FailureKind::Timeout, Error("timed out waiting for the response head")});
    }

    static void publish_failure(Transfer& t, Failure f) {
        std::function<void()> w;
        {
            std::lock_guard lock(t.m);
            if (!t.head) t.head = std::unexpected(f);
            t.finished = true;
            t.failure = std::move(f);
            w = t.take_wake();
        }
        run_wake(std::move(w));
    }

    void finish(Transfer& t, std::optional<Failure> failure) {
        auto keep = active_[&t];
        active_.erase(&t);
        curl_multi_remove_handle(multi_, t.easy);
        if (!failure) {
            // A complete answer whose head has not been published (no body came).
            std::lock_guard lock(t.m);
            if (!t.head) {
                ResponseHead h = t.pending;
                char* eff = nullptr;
                curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff);
                if (eff) h.url = eff;
                t.head = std::move(h);
            }
        }
        release_easy(t);
        if (failure) {
            publish_failure(t, std::move(*failure));
        } else {
            std::function<void()> w;
            {
                std::lock_guard lock(t.m);
                t.finished = true;
                w = t.take_wake();
            }
            run_wake(std::move(w));
        }
        t.client.reset();
    }

    static void release_easy(Transfer& t) {
        if (t.header_list) curl_slist_free_all(t.header_list);
        t.header_list = nullptr;
        if (!t.easy) return;
        if (t.client) {
            curl_easy_reset(t.easy);
            std::lock_guard lock(t.client->idle_mutex);
            if (t.client->idle.size() < 8) {
                t.client->idle.push_back(t.easy);
                t.easy = nullptr;
                return;
            }
        }
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
    }

    // ---- callbacks ----

    static bool is_followed_redirect(Transfer& t, int status) {
        if (!t.follow || status < 300 || status > 399 || status == 304) return false;
        bool has_location = false;
        for (auto& [k, _] : t.pending.headers) has_location = has_location || iequal(k, "Location");
        if (!has_location) return false;
        long count = 0;
        curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &count);
        return count < long(t.client->config.max_redirects);
    }

    static size_t on_header(char* data, size_t size, size_t n, void* ud) {
        auto& t = *static_cast<Transfer*>(ud);
        std::string_view line(data, size * n);
        if (line.starts_with("HTTP/")) {
            t.pending.headers.clear();
            t.pending.status = 0;
            auto sp = line.find(' ');
            if (sp != std::string_view::npos && line.size() >= sp + 4) {
                int code = 0;
                for (size_t i = sp + 1; i < sp + 4; ++i)
                    if (line[i] >= '0' && line[i] <= '9') code = code * 10 + (line[i] - '0');
                t.pending.status = code;
            }
            return size * n;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty()) {
            int status = t.pending.status;
            if (status >= 100 && status < 200) return size * n;
            if (is_followed_redirect(t, status)) return size * n;
            ResponseHead h = t.pending;
            char* eff = nullptr;
            curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff);
            if (eff) h.url = eff;
            publish_head(t, std::move(h));
            return size * n;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !t.pending.headers.empty()) {
            t.pending.headers.back().second += " ";
            t.pending.headers.back().second += std::string(text::trim(line));
            return size * n;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return size * n;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t.pending.headers.emplace_back(std::string(name), std::string(value));
        return size * n;
    }

    static size_t on_body(char* data, size_t size, size_t n, void* ud) {
        auto& t = *static_cast<Transfer*>(ud);
        size_t len = size * n;
        bool need_head = false;
        {
            std::lock_guard lock(t.m);
            need_head = !t.head;
        }
        if (need_head) {
            ResponseHead h = t.pending;
            char* eff = nullptr;
            curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff);
            if (eff) h.url = eff;
            publish_head(t, std::move(h));
        }
        std::function<void()> w;
        {
            std::lock_guard lock(t.m);
            if (t.cancel_requested) return 0;
            if (t.queued >= t.limit) {
                t.paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            if (len == 0) return len;
            t.chunks.emplace_back(data, len);
            t.queued += len;
            w = t.take_wake();
        }
        run_wake(std::move(w));
        return len;
    }

    // ---- request set-up ----

    static std::string env_first(std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (auto v = platform::env_text(n); v && !text::is_blank(*v)) return *v;
        return {};
    }

    static std::optional<Failure> setup(Transfer& t) {
        const ClientConfig& cfg = t.client->config;
        {
            std::lock_guard lock(t.client->idle_mutex);
            if (!t.client->idle.empty()) {
                t.easy = t.client->idle.back();
                t.client->idle.pop_back();
            }
        }
        if (!t.easy) t.easy = curl_easy_init();
        if (!t.easy) return Failure{FailureKind::InvalidRequest, Error("failed to create a transfer handle")};
        CURL* e = t.easy;
        const Request& r = t.request;
        bool ok = true;
        auto set = [&](CURLcode c) { ok = ok && c == CURLE_OK; };
        set(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));
        set(curl_easy_setopt(e, CURLOPT_URL, t.url.c_str()));
        set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
        set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)));
        set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
        set(curl_easy_setopt(e, CURLOPT_SHARE, t.client->share));
        set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf));
        set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header));
        set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
        set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body));
        set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
        set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
        set(curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L));
        set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
        set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
        set(curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
        set(curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
        set(curl_easy_setopt(e, CURLOPT_USERAGENT, cfg.user_agent.c_str()));
        if (cfg.connect_timeout) set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(cfg.connect_timeout->count())));
        if (r.timeout) set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, long(r.timeout->count()))));
        if (!t.client->ca_blob.empty()) {
            curl_blob blob{t.client->ca_blob.data(), t.client->ca_blob.size(), CURL_BLOB_NOCOPY};
            set(curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob));
        }
        if (const std::string& roots = t.client->proxy_ca_blob.empty() ? t.client->ca_blob : t.client->proxy_ca_blob;
            !roots.empty()) {
            curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
            set(curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob));
        }

        // Redirects: never for requests that carry credentials, never from https to http.
        bool sensitive = std::any_of(r.headers.begin(), r.headers.end(), [](const Header& h) { return h.sensitive; });
        t.follow = cfg.max_redirects > 0 && !sensitive;
        set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L));
        if (t.follow) {
            set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(cfg.max_redirects)));
            set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, t.https ? "https" : "http,https"));
        }

        // Proxy: decided here so that curl never reads the environment itself.
        std::string proxy;
        if (cfg.proxy_mode == ProxyMode::Explicit) {
            if (t.https && cfg.https_proxy) {
                const ProxySettings& p = *cfg.https_proxy;
                proxy = p.url;
                bool tls_proxy = text::starts_with(text::to_lower_ascii(p.url), "https://");
                set(curl_easy_setopt(e, CURLOPT_PROXYTYPE, tls_proxy ? long(CURLPROXY_HTTPS) : long(CURLPROXY_HTTP)));
                set(curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L));
                if (!p.username.empty() || !p.password.empty()) {
                    set(curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, p.username.c_str()));
                    set(curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, p.password.c_str()));
                    set(curl_easy_setopt(e, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC)));
                }
            }
        } else if (cfg.proxy_mode == ProxyMode::System) {
            proxy = t.https ? env_first({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
                            : env_first({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
            if (!proxy.empty()) {
                std::string no_proxy = env_first({"NO_PROXY", "no_proxy"});
                if (!no_proxy.empty()) set(curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str()));
            }
        }
        set(curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str()));

        // Method and body.
        if (r.method == "GET") {
            set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
        } else if (r.method == "HEAD") {
            set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
        } else {
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size())));
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data()));
            if (r.method != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
        }

        curl_slist* list = nullptr;
        auto append = [&](const std::string& line) {
            curl_slist* next = curl_slist_append(list, line.c_str());
            if (!next) ok = false;
            else list = next;
        };
        bool has_content_type = false;
        for (const auto& h : r.headers) {
            has_content_type = has_content_type || iequal(h.name, "Content-Type");
            // "Name;" sends a header with an empty value; "Name:" would remove it.
            append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
        }
        if (!has_content_type && r.method != "GET" && r.method != "HEAD") append("Content-Type:");
        append("Expect:");
        t.header_list = list;
        set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, list));

        if (!ok) return Failure{FailureKind::InvalidRequest, Error("the HTTP client refused the request settings")};
        return std::nullopt;
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex commands_mutex_;
    std::vector<Command> commands_;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
};

std::shared_ptr<Transfer> failed_transfer(std::string message) {
    auto t = std::make_shared<Transfer>();
    Failure f{FailureKind::InvalidRequest, Error(std::move(message))};
    t->head = std::unexpected(f);
    t->failure = f;
    t->finished = true;
    return t;
}

}  // namespace

// ---- Exchange -----------------------------------------------------------

Exchange& Exchange::operator=(Exchange&& other) noexcept {
    if (this != &other) {
        cancel();
        t_ = std::move(other.t_);
    }
    return *this;
}

Exchange::~Exchange() { cancel(); }

void Exchange::cancel() { cancel_handle()(); }

std::function<void()> Exchange::cancel_handle() const {
    return [t = t_] {
        if (!t) return;
        {
            std::lock_guard lock(t->m);
            if (t->finished || t->cancel_requested) return;
            t->cancel_requested = true;
        }
        Engine::get().cancel(t);
    };
}

std::optional<HttpResult<ResponseHead>> Exchange::poll_head(std::function<void()> wake) {
    if (!t_) return std::unexpected(Failure{FailureKind::InvalidRequest, Error("no request")});
    std::lock_guard lock(t_->m);
    if (t_->head) return *t_->head;
    t_->wake = std::move(wake);
    return std::nullopt;
}

std::optional<HttpResult<std::optional<std::string>>> Exchange::poll_chunk(std::function<void()> wake) {
    if (!t_) return std::unexpected(Failure{FailureKind::InvalidRequest, Error("no request")});
    std::shared_ptr<Transfer> resume;
    std::optional<HttpResult<std::optional<std::string>>> out;
    {
        std::lock_guard lock(t_->m);
        if (!t_->chunks.empty()) {
            std::string chunk = std::move(t_->chunks.front());
            t_->chunks.pop_front();
            t_->queued -= chunk.size();
            if (t_->paused && !t_->resume_posted && t_->queued <= t_->limit / 2) {
                t_->resume_posted = true;
                resume = t_;
            }
            out = std::optional<std::string>(std::move(chunk));
        } else if (t_->finished) {
            if (t_->failure) out = std::unexpected(*t_->failure);
            else out = std::optional<std::string>();
        } else {
            t_->wake = std::move(wake);
        }
    }
    if (resume) Engine::get().resume(std::move(resume));
    return out;
}

// ---- Client -------------------------------------------------------------

Result<Client> Client::build(ClientConfig config) {
    for (unsigned char c : config.user_agent)
        if (c < 0x20 || c == 0x7F) return fail("invalid user agent: control character");
    if (config.https_proxy) {
        auto u = Url::parse(config.https_proxy->url);
        if (!u) return fail(std::move(u.error()).context("invalid proxy URL"));
        if ((u->scheme() != "http" && u->scheme() != "https") || u->host().empty())
            return fail("invalid proxy URL: the scheme must be http or https");
        if (!header_value_valid(config.https_proxy->username) || !header_value_valid(config.https_proxy->password))
            return fail("invalid proxy credentials: control character");
    }
    auto core = std::make_shared<ClientCore>();
    auto bundle = [](std::string blob, const std::vector<std::string>& pems) -> Result<std::string> {
        for (const auto& pem : pems) {
            if (!pem_certificates_valid(pem)) return fail("invalid root certificate: not a PEM certificate");
            if (!blob.empty() && blob.back() != '\n') blob += '\n';
            blob += pem;
        }
        return blob;
    };
    if (std::string replaced = system_root_bundle_override(); !replaced.empty()) core->ca_blob = std::move(replaced);
    if (!config.extra_root_pems.empty()) {
        auto blob = bundle(system_root_bundle(), config.extra_root_pems);
        if (!blob) return fail(std::move(blob.error()));
        core->ca_blob = std::move(*blob);
    }
    if (!config.proxy_root_pems.empty()) {
        auto blob = bundle(core->ca_blob.empty() ? system_root_bundle() : core->ca_blob, config.proxy_root_pems);
        if (!blob) return fail(std::move(blob.error()));
        core->proxy_ca_blob = std::move(*blob);
    }
    Engine::get();  // curl's global set-up happens before the first share handle
    core->share = curl_share_init();
    if (!core->share) return fail("failed to create a connection pool");
    curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    core->config = std::move(config);
    return Client(std::move(core));
}

const ClientConfig& Client::config() const { return core_->config; }

Exchange Client::send(Request request) const {
    auto url = Url::parse(request.url);
    if (!url) return Exchange(failed_transfer("invalid request URL: " + url.error().message()));
    if (url->scheme() != "http" && url->scheme() != "https")
        return Exchange(failed_transfer("unsupported URL scheme: " + url->scheme()));
    if (request.method.empty() || !header_name_valid(request.method))
        return Exchange(failed_transfer("invalid request method"));
    for (const auto& h : request.headers) {
        if (!header_name_valid(h.name)) return Exchange(failed_transfer("invalid header name"));
        if (!header_value_valid(h.value))
            return Exchange(failed_transfer(fmt::format("invalid value for header {}: control character", h.name)));
    }
    auto t = std::make_shared<Transfer>();
    t->client = core_;
    t->url = url->href();
    t->https = url->scheme() == "https";
    t->limit = std::max<std::size_t>(core_->config.max_buffered_body, 1);
    if (request.head_timeout) t->head_deadline = std::chrono::steady_clock::now() + *request.head_timeout;
    t->request = std::move(request);
    Engine::get().start(t);
    return Exchange(std::move(t));
}

// ---- blocking waits -----------------------------------------------------

namespace {

struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    std::function<void()> wake_fn(const std::shared_ptr<Waiter>& self) {
        return [self] {
            std::lock_guard lock(self->m);
            self->woken = true;
            self->cv.notify_all();
        };
    }
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m);
        bool ok = cv.wait_until(lock, deadline, [&] { return woken; });
        woken = false;
        return ok;
    }
};

template <class T, class Poll>
HttpResult<T> wait_for(Exchange& ex, Millis max_wait, Poll poll) {
    auto deadline = std::chrono::steady_clock::now() + max_wait;
    auto w = std::make_shared<Waiter>();
    while (true) {
        if (auto r = poll(w->wake_fn(w))) return std::move(*r);
        if (!w->wait_until(deadline)) {
            ex.cancel();
            return http_fail(FailureKind::Timeout, "timed out waiting for the HTTP exchange");
        }
    }
}

}  // namespace

HttpResult<ResponseHead> wait_head(Exchange& ex, Millis max_wait) {
    return wait_for<ResponseHead>(ex, max_wait, [&](std::function<void()> w) { return ex.poll_head(std::move(w)); });
}

HttpResult<std::optional<std::string>> wait_chunk(Exchange& ex, Millis max_wait) {
    return wait_for<std::optional<std::string>>(ex, max_wait,
                                                [&](std::function<void()> w) { return ex.poll_chunk(std::move(w)); });
}

HttpResult<std::string> wait_body(Exchange& ex, std::size_t limit, Millis max_wait) {
    auto deadline = std::chrono::steady_clock::now() + max_wait;
    std::string body;
    while (true) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        auto chunk = wait_chunk(ex, std::max(left, Millis(0)));
        if (!chunk) return std::unexpected(chunk.error());
        if (!*chunk) return body;
        if (body.size() + (*chunk)->size() > limit) {
            ex.cancel();
            return http_fail(FailureKind::BodyTooLarge, fmt::format("response body larger than {} bytes", limit));
        }
        body += **chunk;
    }
}

}  // namespace vv::http
