#include "http/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "common/text.h"
#include "platform/env.h"
#include "platform/socket.h"

namespace vv::http::detail {

namespace {

bool iequal(std::string_view a, std::string_view b) { return text::iequals_ascii(a, b); }

void run_wake(Wake w) {
    if (w) w();
}

}  // namespace

// ---- the queue of body chunks ----------------------------------------------

void ChunkQueue::push(const char* data, std::size_t len) {
    buffer_.append(data, len);
    ends_.push_back(buffer_.size());
    peak_ = std::max(peak_, bytes());
}

void ChunkQueue::adopt(std::string& kept) {
    if (!buffer_.empty() || kept.capacity() <= buffer_.capacity()) return;
    kept.clear();
    buffer_.swap(kept);
}

std::string ChunkQueue::give_up() {
    std::string buffer;
    buffer.swap(buffer_);
    buffer.clear();
    front_ = 0;
    ends_.clear();
    return buffer;
}

std::optional<std::string> ChunkQueue::take() {
    if (ends_.empty()) return std::nullopt;
    const std::size_t end = ends_.front();
    ends_.pop_front();
    std::string chunk = buffer_.substr(front_, end - front_);
    front_ = end;
    if (ends_.empty()) {
        // Caught up: the buffer is kept for the next pushes, so a stream read
        // flat out does not free and regrow it at every catch-up; only one
        // grown by a burst far past the pause bound goes back.
        if (buffer_.capacity() > kKeptBodyBytes)
            std::string().swap(buffer_);
        else
            buffer_.clear();
        front_ = 0;
    } else if (front_ >= kQueuedBodyBytes && front_ * 2 >= buffer_.size()) {
        // Most of the buffer is taken: the rest moves to its start.
        buffer_.erase(0, front_);
        for (std::size_t& e : ends_) e -= front_;
        front_ = 0;
    }
    return chunk;
}

// ---- the client's handles -------------------------------------------------

void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ClientCore::~ClientCore() {
    for (CURL* e : idle) curl_easy_cleanup(e);
    if (share) curl_share_cleanup(share);
}

CURL* ClientCore::take_easy() {
    {
        std::lock_guard lock(idle_mutex);
        if (!idle.empty()) {
            CURL* e = idle.back();
            idle.pop_back();
            return e;
        }
    }
    return curl_easy_init();
}

void ClientCore::give_back(CURL* easy) {
    curl_easy_reset(easy);
    {
        std::lock_guard lock(idle_mutex);
        if (idle.size() < kIdleHandlesKept) {
            idle.push_back(easy);
            return;
        }
    }
    curl_easy_cleanup(easy);
}

void release_easy(Transfer& t) {
    if (t.header_list) curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
    if (!t.easy) return;
    if (t.client)
        t.client->give_back(t.easy);
    else
        curl_easy_cleanup(t.easy);
    t.easy = nullptr;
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

Failure transfer_failure(Transfer& t, CURLcode code) {
    std::string detail = t.errbuf[0] ? t.errbuf : curl_easy_strerror(code);
    Failure f{classify(code), Error(std::move(detail))};
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: f.tls = true; break;
        default: break;
    }
    long os_errno = 0;
    if (t.easy) curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
    auto exhausted = [](long code) { return code == EMFILE || code == ENFILE; };
    f.descriptors_exhausted = exhausted(os_errno) || exhausted(t.socket_errno) ||
                              f.error.message().find(std::strerror(EMFILE)) != std::string::npos ||
                              f.error.message().find(std::strerror(ENFILE)) != std::string::npos;
    return f;
}

// ---- what the consumer sees -----------------------------------------------

void publish_head(Transfer& t, HttpResult<ResponseHead> head) {
    t.head_published = true;
    Wake w;
    {
        std::lock_guard lock(t.m);
        if (t.head) return;
        t.head = std::move(head);
        w = t.take_wake();
    }
    run_wake(std::move(w));
}

namespace {

// Whether this libcurl decodes every coding the header names (the ones it
// offers: gzip and deflate, br and zstd when built with them).
bool codings_decoded(std::string_view codings) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    for (std::string_view coding : text::split(codings, ',')) {
        coding = text::trim(coding);
        if (coding.empty() || iequal(coding, "identity")) continue;
        if ((iequal(coding, "gzip") || iequal(coding, "x-gzip") || iequal(coding, "deflate")) &&
            (info->features & CURL_VERSION_LIBZ))
            continue;
        if (iequal(coding, "br") && (info->features & CURL_VERSION_BROTLI)) continue;
        if (iequal(coding, "zstd") && (info->features & CURL_VERSION_ZSTD)) continue;
        return false;
    }
    return true;
}

// libcurl decodes the content codings it offered: the head then describes
// what the consumer gets, a body with no coding and of no announced length.
// A coding it did not offer stays named in the head (libcurl fails such a
// body), so that the consumer can say so instead of reading nothing.
void describe_decoded_body(ResponseHead& h) {
    auto coding = h.header("Content-Encoding");
    if (!coding || iequal(text::trim(*coding), "identity")) return;
    if (!codings_decoded(*coding)) return;
    std::erase_if(h.headers, [](const auto& kv) {
        return iequal(kv.first, "Content-Encoding") || iequal(kv.first, "Content-Length");
    });
}

ResponseHead head_as_received(Transfer& t) {
    ResponseHead h = t.pending;
    describe_decoded_body(h);
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective) h.url = effective;
    return h;
}

}  // namespace

void publish_final_head(Transfer& t) {
    if (!t.head_published && t.easy) publish_head(t, head_as_received(t));
}

void publish_end(Transfer& t, std::optional<Failure> failure) {
    Wake w;
    {
        std::lock_guard lock(t.m);
        if (failure && !t.head) t.head = std::unexpected(*failure);
        t.finished = true;
        t.failure = std::move(failure);
        w = t.take_wake();
    }
    run_wake(std::move(w));
}

// ---- libcurl's callbacks (on the loop) --------------------------------------

namespace {

bool is_followed_redirect(Transfer& t, int status) {
    if (!t.follow || status < 300 || status > 399 || status == 304) return false;
    bool has_location = false;
    for (auto& [k, _] : t.pending.headers) has_location = has_location || iequal(k, "Location");
    if (!has_location) return false;
    long count = 0;
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &count);
    return count < long(t.client->config.max_redirects);
}

int status_of_line(std::string_view line) {
    auto sp = line.find(' ');
    if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
    int code = 0;
    for (size_t i = sp + 1; i < sp + 4; ++i)
        if (line[i] >= '0' && line[i] <= '9') code = code * 10 + (line[i] - '0');
    return code;
}

// The blank line after a head: a final head goes to the consumer; an interim
// answer (1xx) or a redirect that is followed waits for the next one.
void end_of_head(Transfer& t) {
    int status = t.pending.status;
    if (status >= 100 && status < 200) return;
    if (is_followed_redirect(t, status)) return;
    publish_head(t, head_as_received(t));
}

void add_header_line(ResponseHead& h, std::string_view line) {
    if ((line.front() == ' ' || line.front() == '\t') && !h.headers.empty()) {
        h.headers.back().second += " ";
        h.headers.back().second += std::string(text::trim(line));
        return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    h.headers.emplace_back(std::string(name), std::string(value));
}

// The connection's socket, opened by the platform: no child inherits it, and
// a socket that cannot be opened leaves its OS code for the failure.
curl_socket_t on_open_socket(void* ud, curlsocktype, curl_sockaddr* address) {
    auto& t = *static_cast<Transfer*>(ud);
    auto fd = platform::open_socket(address->family, address->socktype, address->protocol);
    // Only the last socket's outcome counts: one that opened after a refused
    // one means the descriptors were there after all.
    t.socket_errno = fd ? 0 : fd.error().os_code().value_or(0);
    return fd ? *fd : CURL_SOCKET_BAD;
}

size_t on_header(char* data, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<Transfer*>(ud);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        t.pending.headers.clear();
        t.pending.status = status_of_line(line);
        return len;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty())
        end_of_head(t);
    else
        add_header_line(t.pending, line);
    return len;
}

// One delivery of body bytes: a chunk of its own at the back of the queue.
// One that would take the queue past its bound is refused, which pauses the
// transfer: libcurl keeps it, with the rest of its read, until the consumer's
// takes resume the transfer (the loop's resume). An empty queue takes any
// delivery, so that one larger than the bound still goes through.
size_t on_body(char* data, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<Transfer*>(ud);
    const size_t len = size * n;
    publish_final_head(t);
    Wake w;
    {
        std::lock_guard lock(t.m);
        if (t.cancel_requested) return 0;  // ends the transfer (a write error)
        if (len == 0) return 0;
        if (!t.chunks.empty() && t.chunks.bytes() + len > kQueuedBodyBytes) {
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t.chunks.push(data, len);
        w = t.take_wake();
    }
    run_wake(std::move(w));
    return len;
}

// ---- request set-up ---------------------------------------------------------

// Collects the result of a series of curl_easy_setopt calls.
struct Options {
    CURL* e;
    bool ok = true;
    template <class V>
    void set(CURLoption option, V value) {
        ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK;
    }
};

std::string env_first(std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (auto v = platform::env_text(n); v && !text::is_blank(*v)) return *v;
    return {};
}

void set_transfer_basics(Options& o, Transfer& t) {
    const ClientConfig& cfg = t.client->config;
    o.set(CURLOPT_PRIVATE, &t);
    o.set(CURLOPT_URL, t.url.c_str());
    o.set(CURLOPT_PROTOCOLS_STR, "http,https");
    o.set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    o.set(CURLOPT_NOSIGNAL, 1L);
    o.set(CURLOPT_SHARE, t.client->share);
    o.set(CURLOPT_ERRORBUFFER, t.errbuf);
    o.set(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    o.set(CURLOPT_OPENSOCKETDATA, &t);
    o.set(CURLOPT_HEADERFUNCTION, &on_header);
    o.set(CURLOPT_HEADERDATA, &t);
    o.set(CURLOPT_WRITEFUNCTION, &on_body);
    o.set(CURLOPT_WRITEDATA, &t);
    o.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    o.set(CURLOPT_TCP_KEEPALIVE, 1L);
    o.set(CURLOPT_USERAGENT, cfg.user_agent.c_str());
    // Offers exactly the codings this libcurl decodes (gzip and deflate, br and
    // zstd when built with them) and decodes the answer before handing it over.
    o.set(CURLOPT_ACCEPT_ENCODING, "");
    if (cfg.connect_timeout) o.set(CURLOPT_CONNECTTIMEOUT_MS, long(cfg.connect_timeout->count()));
    if (t.request.timeout) o.set(CURLOPT_TIMEOUT_MS, std::max(1L, long(t.request.timeout->count())));
}

// Peers are always verified; extra roots come on top of the system's. The
// roots are handed over only to a transfer that can meet TLS (an https URL, a
// redirect that may lead to one, a proxy): libcurl copies each bundle it is
// given into every connection it considers, a few hundred kilobytes copied
// and compared per request on plain http.
void set_trust(Options& o, Transfer& t, bool proxied) {
    o.set(CURLOPT_SSL_VERIFYPEER, 1L);
    o.set(CURLOPT_SSL_VERIFYHOST, 2L);
    o.set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    o.set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    ClientCore& c = *t.client;
    if (!c.ca_blob.empty() && (t.https || t.follow)) {
        curl_blob blob{c.ca_blob.data(), c.ca_blob.size(), CURL_BLOB_NOCOPY};
        o.set(CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!proxied) return;
    if (std::string& roots = c.proxy_ca_blob.empty() ? c.ca_blob : c.proxy_ca_blob; !roots.empty()) {
        curl_blob blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
        o.set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
    }
}

// Redirects: never for requests that carry credentials, never from https to http.
void set_redirects(Options& o, Transfer& t) {
    const ClientConfig& cfg = t.client->config;
    const auto& headers = t.request.headers;
    bool sensitive = std::any_of(headers.begin(), headers.end(), [](const Header& h) { return h.sensitive; });
    t.follow = cfg.max_redirects > 0 && !sensitive;
    o.set(CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
    if (!t.follow) return;
    o.set(CURLOPT_MAXREDIRS, long(cfg.max_redirects));
    o.set(CURLOPT_REDIR_PROTOCOLS_STR, t.https ? "https" : "http,https");
}

// The proxy is decided here, so that libcurl never reads the environment
// itself; true when the transfer goes through one.
bool set_proxy(Options& o, Transfer& t) {
    const ClientConfig& cfg = t.client->config;
    std::string proxy;
    if (cfg.proxy_mode == ProxyMode::Explicit) {
        if (t.https && cfg.https_proxy) {
            const ProxySettings& p = *cfg.https_proxy;
            proxy = p.url;
            bool tls_proxy = text::starts_with(text::to_lower_ascii(p.url), "https://");
            o.set(CURLOPT_PROXYTYPE, tls_proxy ? long(CURLPROXY_HTTPS) : long(CURLPROXY_HTTP));
            o.set(CURLOPT_HTTPPROXYTUNNEL, 1L);
            if (!p.username.empty() || !p.password.empty()) {
                o.set(CURLOPT_PROXYUSERNAME, p.username.c_str());
                o.set(CURLOPT_PROXYPASSWORD, p.password.c_str());
                o.set(CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
            }
        }
    } else if (cfg.proxy_mode == ProxyMode::System) {
        proxy = t.https ? env_first({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
                        : env_first({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
        if (!proxy.empty()) {
            std::string no_proxy = env_first({"NO_PROXY", "no_proxy"});
            if (!no_proxy.empty()) o.set(CURLOPT_NOPROXY, no_proxy.c_str());
        }
    }
    o.set(CURLOPT_PROXY, proxy.c_str());
    return !proxy.empty();
}

void set_method_and_body(Options& o, Transfer& t) {
    const Request& r = t.request;
    if (r.method == "GET") {
        o.set(CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        o.set(CURLOPT_NOBODY, 1L);
    } else {
        const std::string_view body = r.body_bytes();
        o.set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        o.set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
        if (r.method != "POST") o.set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
}

void set_header_list(Options& o, Transfer& t) {
    const Request& r = t.request;
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next)
            o.ok = false;
        else
            list = next;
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
    o.set(CURLOPT_HTTPHEADER, list);
}

}  // namespace

std::optional<Failure> configure_transfer(Transfer& t) {
    if (!t.easy) t.easy = t.client->take_easy();
    if (!t.easy) return Failure{FailureKind::InvalidRequest, Error("failed to create a transfer handle")};
    Options o{t.easy};
    set_transfer_basics(o, t);
    set_redirects(o, t);
    const bool proxied = set_proxy(o, t);
    set_trust(o, t, proxied);
    set_method_and_body(o, t);
    set_header_list(o, t);
    if (!o.ok) return Failure{FailureKind::InvalidRequest, Error("the HTTP client refused the request settings")};
    return std::nullopt;
}

}  // namespace vv::http::detail
