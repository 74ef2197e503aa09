#pragma once
// The outgoing HTTP/1.1 client (libcurl). A Client is a shared handle to one
// connection pool with fixed settings (user agent, proxy, trusted roots,
// connect timeout, redirect policy); copying it shares the pool. Each request
// becomes an Exchange whose transfer runs on the runtime's event loop (the
// multi interface of libcurl on Asio, http/loop.h): its head and then its
// body, chunk by chunk, are taken without blocking. Awaiting them from
// coroutines is in http/awaitable.h; the blocking waits below are for
// blocking-pool work, tools and tests.
//
// The body is handed over in chunks as libcurl delivers them: every byte, in
// order, though not cut where the relay framed it (a transfer that was paused
// hands over what it kept in one piece). At most about 64 KiB of them wait
// for a slow consumer; a delivery past that pauses the transfer, which reads
// the socket again once the consumer has taken half, so a slow consumer slows
// the upstream read and little piles up in between.
//
// The client offers the content codings this libcurl decodes and hands over
// decoded bodies; their heads no longer name a coding or the encoded length.
// A head that still names a coding names one that was not offered (its body
// fails to read).
//
// TLS peers are always verified. A header value with CR, LF or another control
// character (tab excepted) is refused before anything is sent. Requests that
// carry a sensitive header are never redirected, and proxy credentials go
// only to the proxy.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vv::http {

using Millis = std::chrono::milliseconds;

struct Header {
    std::string name;
    std::string value;
    // Credentials: never logged, never shown, never sent on a redirect.
    bool sensitive = false;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;
    // A body held elsewhere, sent as it is instead of `body`: `shared_body`
    // lies inside what `body_owner` keeps alive until the exchange ends.
    std::shared_ptr<const void> body_owner;
    std::string_view shared_body;
    // Limit of the whole exchange, from connecting until the body has been read.
    std::optional<Millis> timeout;
    // Limit until the response head has arrived.
    std::optional<Millis> head_timeout;

    Request() = default;
    Request(std::string m, std::string u) : method(std::move(m)), url(std::move(u)) {}

    // Sets a header, replacing an earlier one of the same name (case-insensitive).
    Request& set_header(std::string name, std::string value, bool sensitive = false);
    // Adds a header after the existing ones, even when the name repeats.
    Request& add_header(std::string name, std::string value, bool sensitive = false);
    // "Authorization: Bearer <token>", flagged sensitive.
    Request& bearer(std::string_view token);
    const Header* find_header_for_tests(std::string_view name) const;
    // The bytes that go out: the shared body when there is one, else `body`.
    std::string_view body_bytes() const { return body_owner ? shared_body : std::string_view(body); }
};

struct ResponseHead {
    int status = 0;
    // The URL of the answer (after redirects, when any were followed).
    std::string url;
    // In arrival order, names as the server wrote them.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
    bool success() const { return status >= 200 && status <= 299; }
};

enum class FailureKind {
    InvalidRequest,  // refused before sending (bad URL, header value, ...)
    Timeout,         // a time limit of the exchange expired
    Connect,         // no connection (name lookup, refused, TLS handshake, proxy)
    Transport,       // the connection failed in the middle
    BodyTooLarge,    // a bounded read saw more than its limit
    Cancelled,       // the exchange was abandoned
};

struct Failure {
    FailureKind kind = FailureKind::Transport;
    Error error;
    // The TLS handshake or the peer's certificate failed.
    bool tls = false;
    // The process had no descriptor left for the connection (EMFILE, ENFILE).
    bool descriptors_exhausted = false;
    bool is_timeout() const { return kind == FailureKind::Timeout; }
};

template <class T>
using HttpResult = std::expected<T, Failure>;

inline std::unexpected<Failure> http_fail(FailureKind kind, std::string message) {
    return std::unexpected(Failure{kind, Error(std::move(message))});
}

enum class ProxyMode {
    System,    // the proxy environment variables (ALL_PROXY, HTTPS_PROXY, HTTP_PROXY, NO_PROXY)
    None,      // always direct
    Explicit,  // `https_proxy` for https requests, direct for the rest
};

struct ProxySettings {
    std::string url;  // http:// or https:// proxy
    std::string username;
    std::string password;
};

struct ClientConfig {
    std::string user_agent;
    std::optional<Millis> connect_timeout;
    // Redirects followed for requests without sensitive headers; 0 follows none.
    unsigned max_redirects = 0;
    ProxyMode proxy_mode = ProxyMode::System;
    std::optional<ProxySettings> https_proxy;
    // PEM certificates trusted besides the system's public roots, for the
    // upstream and for the proxy connection.
    std::vector<std::string> extra_root_pems;
    // PEM certificates trusted only for the HTTPS proxy connection (a proxy's
    // own authority must never vouch for the hosts reached through it).
    std::vector<std::string> proxy_root_pems;
};

namespace detail {
struct Transfer;
struct ClientCore;
}  // namespace detail

// What a relay of a body takes at most into one write to its own client
// (Exchange::take_queued): about one read of libcurl's. Larger writes stall
// against the transfer's pause bound; one write per chunk costs a system call
// per few hundred bytes of a stream.
inline constexpr std::size_t kRelayWriteBytes = 16 * 1024;

// One request in flight. Dropping it abandons the exchange.
class Exchange {
public:
    Exchange() = default;
    explicit Exchange(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}
    Exchange(Exchange&&) noexcept = default;
    Exchange& operator=(Exchange&&) noexcept;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange();

    // Non-blocking steps. Each gives its value when it is there; otherwise it
    // keeps `wake` and calls it once (on the event loop's strand) when the
    // next step may be taken, and gives none. `wake` must be quick.
    std::optional<HttpResult<ResponseHead>> poll_head(std::function<void()> wake);
    // A chunk of the body; an empty optional inside the result marks the end.
    std::optional<HttpResult<std::optional<std::string>>> poll_chunk(std::function<void()> wake);
    // Appends to `into` the chunks already queued, whole and in order, while
    // `into` holds fewer than `up_to` bytes (so it ends below `up_to` plus one
    // chunk); never waits, and leaves the body's end or failure to the next
    // poll_chunk. Gives how many bytes it appended.
    std::size_t take_queued(std::string& into, std::size_t up_to);
    // The most body bytes that waited for the reader at once.
    std::size_t queued_peak_for_tests() const;

    // Abandons the exchange; waiting steps then fail with Cancelled.
    void cancel();
    // A function that cancels this exchange, usable from any thread and after
    // this handle is gone.
    std::function<void()> cancel_handle() const;
    bool valid() const { return t_ != nullptr; }

private:
    std::shared_ptr<detail::Transfer> t_;
};

class Client {
public:
    // Checks the settings (user agent, proxy URL, root certificates) and makes a
    // client with an empty pool.
    static Result<Client> build(ClientConfig config);

    // Starts the request; never blocks. A refused request gives an exchange
    // whose head fails with InvalidRequest.
    Exchange send(Request request) const;

    const ClientConfig& config() const;
    // The same pool: two handles copied from one another.
    bool same_pool(const Client& other) const { return core_ == other.core_; }

private:
    explicit Client(std::shared_ptr<detail::ClientCore> c) : core_(std::move(c)) {}
    std::shared_ptr<detail::ClientCore> core_;
};

// A header value that may be sent: no CR, LF, NUL or other control character
// except tab.
bool header_value_valid(std::string_view value);
bool header_name_valid(std::string_view name);

// Blocking waits, bounded by `max_wait` (for blocking-pool work, tools and tests).
HttpResult<ResponseHead> wait_head(Exchange& ex, Millis max_wait);
HttpResult<std::optional<std::string>> wait_chunk(Exchange& ex, Millis max_wait);
// The whole body, failing with BodyTooLarge past `limit` bytes (tests and tools;
// the program reads its bodies from coroutines).
HttpResult<std::string> wait_body_for_tests(Exchange& ex, std::size_t limit, Millis max_wait);

}  // namespace vv::http
