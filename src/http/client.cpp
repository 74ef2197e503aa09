#include "http/client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/text.h"
#include "http/loop.h"
#include "http/transfer.h"
#include "http/url.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/trust_store.h"

namespace vv::http {

namespace {

using Clock = std::chrono::steady_clock;

bool iequal(std::string_view a, std::string_view b) { return text::iequals_ascii(a, b); }

// The system's public roots, read once: an extra root is added to them, since
// a certificate blob given to curl replaces its default bundle.
const std::string& platform_root_bundle() {
    static const std::string bundle = [] {
        std::vector<std::filesystem::path> candidates;
        if (const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW); info && info->cainfo)
            candidates.emplace_back(info->cainfo);
        for (auto& p : platform::system_root_bundle_paths()) candidates.push_back(std::move(p));
        for (const auto& c : candidates)
            if (auto text = platform::read_file(c); text && !text->empty()) return std::move(*text);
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
    auto text = platform::read_file(*file);
    return text ? std::move(*text) : std::string();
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

const Header* Request::find_header_for_tests(std::string_view name) const {
    for (const auto& h : headers)
        if (iequal(h.name, name)) return &h;
    return nullptr;
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return std::string_view(v);
    return std::nullopt;
}

namespace {

using detail::ClientCore;
using detail::Transfer;

// Where a paused transfer reads again: the queue has room for what libcurl
// kept (the refused delivery and the rest of its read, 16 KiB) and for a few
// more reads before the next refusal.
constexpr std::size_t kResumeBelow = detail::kQueuedBodyBytes / 2;

std::shared_ptr<Transfer> failed_transfer(std::string message) {
    auto t = std::make_shared<Transfer>();
    Failure f{FailureKind::InvalidRequest, Error(std::move(message))};
    t->head = std::unexpected(f);
    t->failure = f;
    t->finished = true;
    return t;
}

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* core) {
    static_cast<ClientCore*>(core)->share_locks[data].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* core) { static_cast<ClientCore*>(core)->share_locks[data].unlock(); }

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
        detail::request_cancel(t);
    };
}

std::optional<HttpResult<ResponseHead>> Exchange::poll_head(std::function<void()> wake) {
    if (!t_) return std::unexpected(Failure{FailureKind::InvalidRequest, Error("no request")});
    std::lock_guard lock(t_->m);
    if (t_->head) return *t_->head;
    t_->wake = std::move(wake);
    return std::nullopt;
}

namespace {

// Whether a paused transfer may read again now that the consumer took some:
// the queue is down to half. Under the transfer's lock.
bool resume_due(Transfer& t) {
    if (!t.paused || t.resume_posted || t.chunks.bytes() > kResumeBelow) return false;
    t.resume_posted = true;
    return true;
}

}  // namespace

std::optional<HttpResult<std::optional<std::string>>> Exchange::poll_chunk(std::function<void()> wake) {
    if (!t_) return std::unexpected(Failure{FailureKind::InvalidRequest, Error("no request")});
    bool resume = false;
    std::optional<HttpResult<std::optional<std::string>>> out;
    {
        std::lock_guard lock(t_->m);
        if (auto chunk = t_->chunks.take()) {
            out = HttpResult<std::optional<std::string>>(std::move(chunk));
            resume = resume_due(*t_);
        } else if (t_->finished) {
            if (t_->failure)
                out = std::unexpected(*t_->failure);
            else
                out = std::optional<std::string>();
        } else {
            t_->wake = std::move(wake);
        }
    }
    if (resume) detail::request_resume(t_);
    return out;
}

std::size_t Exchange::take_queued(std::string& into, std::size_t up_to) {
    if (!t_) return 0;
    const std::size_t before = into.size();
    bool resume = false;
    {
        std::lock_guard lock(t_->m);
        while (into.size() < up_to) {
            auto chunk = t_->chunks.take();
            if (!chunk) break;
            into += *chunk;
        }
        if (into.size() != before) resume = resume_due(*t_);
    }
    if (resume) detail::request_resume(t_);
    return into.size() - before;
}

std::size_t Exchange::queued_peak_for_tests() const {
    if (!t_) return 0;
    std::lock_guard lock(t_->m);
    return t_->chunks.peak();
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
    detail::ensure_curl_global();
    core->share = curl_share_init();
    if (!core->share) return fail("failed to create a connection pool");
    // Transfers of one client may run on two loops at once (a runtime's and
    // the loop of code that runs without one): the pool is locked per kind of data.
    curl_share_setopt(core->share, CURLSHOPT_LOCKFUNC, &share_lock);
    curl_share_setopt(core->share, CURLSHOPT_UNLOCKFUNC, &share_unlock);
    curl_share_setopt(core->share, CURLSHOPT_USERDATA, core.get());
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
    if (request.head_timeout) t->head_deadline = std::chrono::steady_clock::now() + *request.head_timeout;
    t->request = std::move(request);
    detail::start(t);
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
    const auto deadline = Clock::now() + max_wait;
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

HttpResult<std::string> wait_body_for_tests(Exchange& ex, std::size_t limit, Millis max_wait) {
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
