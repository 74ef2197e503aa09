// The first stage of a connection: read one request within the limits, reject
// what breaks them, parse the rest, and check who is asking before routing.
#include <fmt/format.h>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "helper/access_token.h"
#include "helper/answers.h"
#include "helper/gates.h"
#include "helper/internal.h"
#include "helper/records.h"
#include "helper/routes.h"
#include "platform/memory.h"
#include "support/event_log.h"

namespace vv::helper::detail {

namespace {

using K = ProxyRequestError::Kind;

// What a request refused for want of room in the bodies' budget is told to wait.
constexpr int kBusyRetrySeconds = 1;

// A request above this size returns its memory to the system once answered.
constexpr std::size_t kLargeRequestBytes = 8u << 20;

// The request's bytes, or why they could not be read. An empty string means
// the client closed (or stayed silent) without sending anything.
// The latest moment by which a phase that began at `start` must have had more
// than `received` bytes to keep up with the minimum rate.
std::chrono::steady_clock::time_point rate_deadline(const ServerLimits& limits, std::chrono::steady_clock::time_point start,
                                                    std::uint64_t received) {
    const auto rate = std::max<std::uint64_t>(limits.min_rate_bytes_per_s, 1);
    const auto earned = std::chrono::milliseconds(std::min<std::uint64_t>(received, UINT64_MAX / 1000) * 1000 / rate);
    return start + limits.min_rate_grace + earned;
}

awaitable<std::variant<std::string, ProxyRequestError>> read_request(Connection& conn, BodyBudget& budget,
                                                                    std::optional<BodyBudget::Lease>& lease) {
    const auto& limits = conn.limits();
    const auto accepted = std::chrono::steady_clock::now();
    const auto head_deadline = accepted + limits.head_timeout;
    const auto first_byte_deadline = accepted + std::min(limits.first_byte_timeout, limits.head_timeout);
    std::string buf;
    std::string piece(kReadPiece, '\0');
    std::optional<std::uint64_t> total;
    std::size_t body_from = 0;  // where the body begins in `buf`
    std::chrono::steady_clock::time_point body_started;
    for (;;) {
        std::size_t want = kReadPiece;
        if (total) want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, *total - buf.size()));
        // The head must be complete by its deadline; a body must keep coming;
        // both must keep up with the minimum rate.
        std::chrono::steady_clock::time_point deadline;
        if (total)
            deadline = std::min(std::chrono::steady_clock::now() + limits.body_idle_timeout,
                                rate_deadline(limits, body_started, buf.size() - body_from));
        else if (buf.empty())
            deadline = first_byte_deadline;
        else
            deadline = std::min(head_deadline, rate_deadline(limits, accepted, buf.size()));
        auto [ec, n] = co_await conn.read_some(asio::buffer(piece.data(), want), deadline);
        // Closed by the accept loop for a newer connection: nothing more to say.
        if (conn.evicted()) co_return std::string();
        if (ec == beast::error::timeout) {
            if (buf.empty()) co_return std::string();
            co_return request_error(K::TimedOut);
        }
        if (ec && ec != asio::error::eof) {
            auto e = request_error(K::Io);
            e.io_text = io_error(ec).message();
            co_return e;
        }
        if (n == 0) {
            if (buf.empty()) co_return std::string();
            co_return request_error(K::Incomplete);
        }
        std::size_t searched_to = buf.size() >= 3 ? buf.size() - 3 : 0;
        buf.append(piece.data(), n);
        if (!total) {
            auto rel = http_header_end_find(std::string_view(buf).substr(searched_to));
            if (rel) {
                std::size_t end = searched_to + *rel;
                if (end + 4 > kHeadLimit) co_return request_error(K::HeadersTooLarge);
                auto framing = helper_request_framing(std::string_view(buf).substr(0, end));
                if (auto* err = std::get_if<ProxyRequestError>(&framing)) co_return *err;
                auto length = std::get<std::uint64_t>(framing);
                // The route's own limit, known from the request line, applies before any body byte.
                auto words = request_words(text::lossy_utf8(request_line_of(std::string_view(buf).substr(0, end))));
                auto limit = std::min(kBodyLimit, route_body_limit(words.method, words.path));
                if (length > limit) {
                    auto e = request_error(K::BodyTooLarge);
                    e.declared = length;
                    e.route_limit = limit;
                    co_return e;
                }
                conn.head_complete();
                if (length > 0) {
                    lease = co_await budget.take(length, limits.body_budget_wait);
                    if (!lease) co_return request_error(K::Busy);
                }
                total = end + 4 + length;
                body_from = end + 4;
                body_started = std::chrono::steady_clock::now();
                // Room for the whole request at once: growing by doubling would
                // hold the old and the new copy of a large body together. Pages
                // not yet written are not resident, so a client that declares a
                // length and sends less costs only what it sent.
                buf.reserve(static_cast<std::size_t>(*total));
            } else if (buf.size() >= kHeadLimit) {
                co_return request_error(K::HeadersTooLarge);
            }
        }
        if (total && buf.size() >= *total) {
            buf.resize(static_cast<std::size_t>(*total));
            // Every route's body passes here, before any parse or recursive walk:
            // a body nested deeper than any JSON reader takes is refused whole.
            if (json::nesting_exceeds(http_head_body_split(buf))) co_return request_error(K::NestingTooDeep);
            co_return buf;
        }
    }
}

awaitable<Status> reject(Connection& conn, const ProxyRequestError& error, const std::optional<std::string>& remote) {
    auto rejection = *proxy_request_rejection(error);
    auto message = proxy_request_error_display(error);
    Json fields = Json::object();
    fields["remote_addr"] = remote ? Json(*remote) : Json(nullptr);
    fields["status"] = rejection.status;
    fields["code"] = rejection.code;
    fields["message"] = message;
    fields["max_body_bytes"] = error.kind == K::BodyTooLarge ? error.route_limit : kBodyLimit;
    fields["actual_body_bytes"] = error.kind == K::BodyTooLarge ? Json(error.declared) : Json(nullptr);
    // Logged only: the last-error record the app shows holds failures of the
    // helper's own work (relays, configuration), and a refused request from
    // any local program must not replace one.
    (void)support::log_event("helper.request_rejected", fields);

    Json inner = Json::object();
    inner["message"] = message;
    inner["type"] = "invalid_request_error";
    inner["code"] = rejection.code;
    auto body = helper_write_json_body(Json{{"error", std::move(inner)}});
    auto head = complete_head(rejection.status, kJsonType, body.size(), std::nullopt);
    // A busy helper says when to come back (before the blank line that ends the head).
    if (error.kind == K::Busy) head.insert(head.size() - 2, fmt::format("Retry-After: {}\r\n", kBusyRetrySeconds));
    if (auto w = co_await conn.write_all(head + body); !w) co_return w;
    if (auto sd = conn.shutdown_send(); !sd) co_return sd;
    co_await conn.drain(conn.limits().drain_timeout);
    co_return Status{};
}

// Refuses a request that does not come from where the helper serves.
awaitable<Status> forbid(Connection& conn, const HelperRequest& req, std::string_view reason) {
    Json fields = Json::object();
    fields["remote_addr"] = req.remote_addr ? Json(*req.remote_addr) : Json(nullptr);
    fields["method"] = req.method;
    fields["path"] = req.path;
    fields["reason"] = std::string(reason);
    (void)support::log_event("helper.request_forbidden", fields);
    co_return co_await conn.write_all(kForbiddenAnswer);
}

}  // namespace

awaitable<Status> handle_request(Connection& conn, const HelperContext& ctx, const ServeOptions& opts,
                                 BodyBudget& budget) {
    std::optional<std::string> remote;
    if (conn.peer()) remote = endpoint_text(*conn.peer());

    // After a large request the memory its copies took goes back to the
    // system, not only to the allocator (declared first: released last).
    struct ReleaseAfterLarge {
        bool large = false;
        ~ReleaseAfterLarge() {
            if (large) platform::allocator_release_free_memory();
        }
    } release;
    // The body's share of the budget, held until the request has been served
    // (declared after `release`: given back before the memory is returned).
    std::optional<BodyBudget::Lease> lease;
    auto read = co_await read_request(conn, budget, lease);
    if (auto* err = std::get_if<ProxyRequestError>(&read)) {
        if (err->kind == K::Io) co_return fail(Error(err->io_text));
        co_return co_await reject(conn, *err, remote);
    }
    release.large = std::get<std::string>(read).size() > kLargeRequestBytes;
    // The bytes read become the request's text, without a copy.
    Served s{conn, helper_parse_request(std::move(std::get<std::string>(read)), remote), ctx, opts, std::nullopt,
             std::nullopt, {}};
    if (s.req.method.empty() || s.req.path.empty()) {
        (void)conn.shutdown_send();
        co_return Status{};
    }

    // A peer on another machine (the listener is not on loopback) is served
    // only with the access token; the Host gate below reads only text.
    if (opts.remote_access_token && !(conn.peer() && ip_text_is_loopback(conn.peer()->address().to_string())) &&
        !helper_access_token_presented(s.req.text, *opts.remote_access_token))
        co_return co_await forbid(conn, s.req, "remote peer without the access token");

    // The host must be a loopback name: a page that rebinds its own domain to
    // 127.0.0.1 still sends that domain as its Host.
    auto host = s.req.header("host");
    if (!host || !host_names_loopback(*host)) co_return co_await forbid(conn, s.req, "host");
    // A request from a page is served only for the Codex app and this helper's own pages.
    if (auto origin = s.req.header("origin")) {
        if (!origin_allowed(*origin, conn.local_port())) co_return co_await forbid(conn, s.req, "origin");
        if (!is_claude_path(s.req.path)) s.cors_origin = *origin;
    }
    co_return co_await route_request(s);
}

}  // namespace vv::helper::detail
