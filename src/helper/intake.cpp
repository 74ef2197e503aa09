// The first stage of a connection: read one request within the limits, check
// who is asking as soon as its head is in (before any byte of its body),
// reject what breaks the limits, and hand the rest to the routing.
#include <fmt/format.h>

#include "common/json.h"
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

// The interim answer to a client that waits to be told to send its body.
constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// The room made for a body when its head is in; more is made as its bytes come.
constexpr std::size_t kFirstBodyRoom = 1u << 20;

// A request above this size returns its memory to the system once answered.
constexpr std::size_t kLargeRequestBytes = 8u << 20;

// The latest moment by which a phase that began at `start` must have had more
// than `received` bytes to keep up with the minimum rate.
std::chrono::steady_clock::time_point rate_deadline(const ServerLimits& limits, std::chrono::steady_clock::time_point start,
                                                    std::uint64_t received) {
    const auto rate = std::max<std::uint64_t>(limits.min_rate_bytes_per_s, 1);
    const auto earned = std::chrono::milliseconds(std::min<std::uint64_t>(received, UINT64_MAX / 1000) * 1000 / rate);
    return start + limits.min_rate_grace + earned;
}

// A request the gates refused on its head, before any byte of its body.
struct Refusal {
    std::string reason;
    RequestWords words;
};

// The request's bytes, why they could not be read, or why they are refused.
// An empty string means the client closed (or stayed silent) without sending
// anything.
using ReadOutcome = std::variant<std::string, ProxyRequestError, Refusal>;

// The connection's two ends as the platform's peer lookup takes them.
platform::LoopbackConnection loopback_connection(const tcp::endpoint& peer, const std::optional<tcp::endpoint>& local) {
    platform::LoopbackConnection c;
    auto put = [&c](const asio::ip::address& a, std::array<std::uint8_t, 16>& into) {
        if (a.is_v4()) {
            const auto b = a.to_v4().to_bytes();
            std::copy(b.begin(), b.end(), into.begin());
        } else {
            const auto b = a.to_v6().to_bytes();
            std::copy(b.begin(), b.end(), into.begin());
            c.ipv6 = true;
        }
    };
    put(peer.address(), c.peer_address);
    c.peer_port = peer.port();
    if (local) {
        put(local->address(), c.server_address);
        c.server_port = local->port();
    }
    return c;
}

// Why the peer is not this user's own client: on another machine, or a
// loopback socket another account owns; none for this user's own.
std::optional<std::string_view> peer_stranger(const Connection& conn, const platform::LoopbackPeerUsers& peers) {
    const auto& peer = conn.peer();
    if (!peer || !ip_text_is_loopback(peer->address().to_string())) return "remote peer";
    if (!peers.is_this_user(loopback_connection(*peer, conn.local()))) return "peer of another user";
    return std::nullopt;
}

// Who is asking, judged on the head alone: the reason for refusing it, or
// none (then `cors_origin` holds the origin to echo, if any).
std::optional<std::string> gate_refusal(std::string_view head, const RequestWords& words, const Connection& conn,
                                        const ServeOptions& opts, const platform::LoopbackPeerUsers& peers,
                                        std::optional<std::string>& cors_origin) {
    const std::string_view path = words.path;
    // A peer on another machine, or a loopback peer of another account of
    // this one (loopback is every account's), is served only with the access
    // token; the Host gate below reads only text.
    if (auto stranger = peer_stranger(conn, peers);
        stranger && !(opts.remote_access_token && helper_access_token_presented(head, *opts.remote_access_token)))
        return std::string(*stranger) + " without the access token";
    // The host must be a loopback name: a page that rebinds its own domain to
    // 127.0.0.1 still sends that domain as its Host.
    auto host = helper_request_header_value(head, "host");
    if (!host || !host_names_loopback(*host)) return "host";
    const bool claude = is_claude_path(path);
    // The Claude routes are for Claude Code alone: the very address of this
    // port as its Host, and no page at all.
    if (claude) {
        const auto port = std::to_string(conn.local_port());
        if (*host != "127.0.0.1:" + port && *host != "localhost:" + port) return "host";
        if (helper_request_header_value(head, "origin")) return "origin";
    }
    // A request from a page is served only for the Codex app and this helper's own pages.
    if (auto origin = helper_request_header_value(head, "origin")) {
        if (!origin_allowed(*origin, conn.local_port())) return "origin";
        cors_origin = *origin;
        return std::nullopt;
    }
    // A foreign page's <img>, <script> or no-cors fetch sends no Origin, but
    // its browser says where it comes from (a page's POST to a Claude route
    // carries an Origin, refused above).
    if ((!claude || words.method == "GET") && fetch_site_foreign(helper_request_header_value(head, "sec-fetch-site")))
        return "cross-site";
    return std::nullopt;
}

// Reads one request within the limits. The head is judged as soon as it is
// complete; the body's bytes are charged to the budget as they arrive.
class RequestReader {
public:
    RequestReader(Connection& conn, BodyBudget& budget, const platform::LoopbackPeerUsers& peers, const ServeOptions& opts,
                  std::optional<BodyBudget::Lease>& lease, std::optional<std::string>& cors_origin)
        : conn_(conn),
          limits_(conn.limits()),
          budget_(budget),
          peers_(peers),
          opts_(opts),
          lease_(lease),
          cors_origin_(cors_origin) {}

    awaitable<ReadOutcome> read() {
        std::string piece(kReadPiece, '\0');
        for (;;) {
            // Shed while it waited for room: no read is pending to end.
            if (conn_.evicted()) co_return ReadOutcome(request_error(K::TimedOut));
            std::size_t want = kReadPiece;
            if (total_) want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, *total_ - buf_.size()));
            auto [ec, n] = co_await conn_.read_some(asio::buffer(piece.data(), want), deadline());
            // Shed for a newer connection or for another body's room: told it took too long.
            if (conn_.evicted()) co_return ReadOutcome(request_error(K::TimedOut));
            if (auto failed = read_failure(ec, n)) co_return std::move(*failed);
            if (total_) {
                auto busy = co_await charge(n);
                if (busy) co_return std::move(*busy);
                make_room(n);
                buf_.append(piece.data(), n);
                conn_.body_progress(buf_.size() - body_from_);
            } else {
                std::size_t searched_to = buf_.size() >= 3 ? buf_.size() - 3 : 0;
                buf_.append(piece.data(), n);
                if (skip_leading_empty_line()) searched_to = 0;
                auto head = co_await on_head_bytes(searched_to);
                if (head) co_return std::move(*head);
            }
            if (total_ && buf_.size() >= *total_) co_return finished();
        }
    }

private:
    // One empty line before the request line is ignored (a client may end
    // the request before with one CR LF too many); any other is the head's.
    // True when it was taken away.
    bool skip_leading_empty_line() {
        if (leading_judged_ || buf_.size() < 2) return false;
        leading_judged_ = true;
        if (!buf_.starts_with("\r\n")) return false;
        buf_.erase(0, 2);
        return true;
    }

    // The head must be complete by its deadline; a body must keep coming;
    // both must keep up with the minimum rate.
    std::chrono::steady_clock::time_point deadline() const {
        if (total_)
            return std::min(std::chrono::steady_clock::now() + limits_.body_idle_timeout,
                            rate_deadline(limits_, body_started_, buf_.size() - body_from_));
        if (buf_.empty()) return accepted_ + std::min(limits_.first_byte_timeout, limits_.head_timeout);
        return std::min(accepted_ + limits_.head_timeout, rate_deadline(limits_, accepted_, buf_.size()));
    }

    std::optional<ReadOutcome> read_failure(const boost::system::error_code& ec, std::size_t n) const {
        if (ec == beast::error::timeout) {
            if (buf_.empty()) return std::string();
            return request_error(K::TimedOut);
        }
        if (ec && ec != asio::error::eof) {
            auto e = request_error(K::Io);
            e.io_text = io_error(ec).message();
            return e;
        }
        if (n == 0) {
            if (buf_.empty()) return std::string();
            return request_error(K::Incomplete);
        }
        return std::nullopt;
    }

    // Charges `bytes` of the body, waiting for room; Busy when none comes.
    awaitable<std::optional<ReadOutcome>> charge(std::uint64_t bytes) {
        if (bytes == 0 || lease_->charge_now(bytes)) co_return std::nullopt;
        co_return co_await wait_for_room(bytes);
    }

    // Waits for room for `bytes` that found none; Busy when none comes.
    awaitable<std::optional<ReadOutcome>> wait_for_room(std::uint64_t bytes) {
        if (opts_.on_intake) opts_.on_intake(IntakeStep::BodyWaitsForRoom);
        conn_.waiting_for_room(true);
        const bool charged = co_await lease_->charge(bytes, limits_.body_budget_wait);
        conn_.waiting_for_room(false);
        if (!charged) co_return ReadOutcome(request_error(K::Busy));
        co_return std::nullopt;
    }

    // New bytes of the head arrived: its line breaks are checked as they
    // come, and once the blank line is in, the head is judged.
    awaitable<std::optional<ReadOutcome>> on_head_bytes(std::size_t searched_to) {
        auto rel = http_header_end_find(std::string_view(buf_).substr(searched_to));
        const std::size_t head_end = rel ? searched_to + *rel + 4 : buf_.size();
        if (bare_line_break_find(std::string_view(buf_).substr(0, head_end), checked_to_))
            co_return ReadOutcome(request_error(K::BareLineBreak));
        checked_to_ = head_end > 0 ? head_end - 1 : 0;
        if (!rel) {
            if (buf_.size() >= kHeadLimit) co_return ReadOutcome(request_error(K::HeadersTooLarge));
            co_return std::nullopt;
        }
        if (head_end > kHeadLimit) co_return ReadOutcome(request_error(K::HeadersTooLarge));
        co_return co_await judge_head(head_end);
    }

    // The head is complete (its blank line ends at `head_end`): its framing,
    // the route's limit and the gates decide before any body byte is read.
    awaitable<std::optional<ReadOutcome>> judge_head(std::size_t head_end) {
        const std::string_view head = std::string_view(buf_).substr(0, head_end - 4);
        auto framing = helper_request_framing(head);
        if (auto* err = std::get_if<ProxyRequestError>(&framing)) co_return ReadOutcome(*err);
        const auto length = std::get<std::uint64_t>(framing);
        if (!request_line_valid(request_line_of(head))) co_return ReadOutcome(request_error(K::InvalidRequestLine));
        auto words = request_words(request_line_of(head));
        // The route's own limit, known from the request line, applies before any body byte.
        const auto limit = std::min(kBodyLimit, route_body_limit(words.method, words.path));
        if (length > limit) {
            auto e = request_error(K::BodyTooLarge);
            e.declared = length;
            e.route_limit = limit;
            co_return ReadOutcome(e);
        }
        if (auto refused = gate_refusal(head, words, conn_, opts_, peers_, cors_origin_))
            co_return ReadOutcome(Refusal{std::move(*refused), std::move(words)});
        conn_.head_complete();
        conn_.body_progress(0);
        total_ = head_end + length;
        body_from_ = head_end;
        body_started_ = std::chrono::steady_clock::now();
        lease_ = budget_.open(length, conn_.admitted());
        // Body bytes that came with the head: the head is said to have passed
        // once they hold their room, or are about to wait for it.
        const std::uint64_t early = std::min<std::uint64_t>(buf_.size() - head_end, length);
        const bool held = early == 0 || lease_->charge_now(early);
        if (opts_.on_intake) opts_.on_intake(IntakeStep::HeadPassed);
        if (!held)
            if (auto busy = co_await wait_for_room(early)) co_return busy;
        conn_.body_progress(early);
        if (early < length && expects_continue(head)) {
            auto sent = co_await conn_.write_all(kContinueAnswer);
            if (!sent) co_return ReadOutcome(io_failure(sent.error()));
        }
        // Room for the first bytes only: a declared length alone reserves
        // nothing (see make_room).
        buf_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*total_, head_end + kFirstBodyRoom)));
        co_return std::nullopt;
    }

    // Room for `n` more body bytes, grown as they arrive and never past the
    // request's length: doubled, so the copies of a large body cost about
    // the body once, and the old room (half the new) is let go once copied.
    // The new room is made in a fresh string: `reserve` on a string that
    // holds bytes rounds up to twice its room, which for the last step would
    // keep up to twice the request for as long as the request lives.
    void make_room(std::size_t n) {
        const std::size_t needed = buf_.size() + n;
        if (needed <= buf_.capacity()) return;
        std::string grown;
        grown.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*total_, std::max(needed, 2 * buf_.capacity()))));
        grown.append(buf_);
        buf_ = std::move(grown);
    }

    static bool expects_continue(std::string_view head) {
        auto expect = helper_request_header_value(head, "expect");
        return expect && text::iequals_ascii(*expect, "100-continue");
    }
    static ProxyRequestError io_failure(const Error& error) {
        auto e = request_error(K::Io);
        e.io_text = error.message();
        return e;
    }

    ReadOutcome finished() {
        buf_.resize(static_cast<std::size_t>(*total_));
        conn_.request_read();
        return std::move(buf_);
    }

    Connection& conn_;
    const ServerLimits& limits_;
    BodyBudget& budget_;
    const platform::LoopbackPeerUsers& peers_;
    const ServeOptions& opts_;
    std::optional<BodyBudget::Lease>& lease_;
    std::optional<std::string>& cors_origin_;
    const std::chrono::steady_clock::time_point accepted_ = std::chrono::steady_clock::now();
    std::string buf_;
    std::size_t checked_to_ = 0;      // where the next check of the head's line breaks begins
    bool leading_judged_ = false;     // whether the first two bytes were looked at for an empty line
    std::optional<std::uint64_t> total_;  // the request's length, once its head is complete
    std::size_t body_from_ = 0;       // where the body begins in `buf_`
    std::chrono::steady_clock::time_point body_started_;
};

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

// Refuses a request that does not come from where the helper serves: answered
// and closed at once, its body (if any) never read.
awaitable<Status> forbid(Connection& conn, const Refusal& refusal, const std::optional<std::string>& remote) {
    Json fields = Json::object();
    fields["remote_addr"] = remote ? Json(*remote) : Json(nullptr);
    fields["method"] = refusal.words.method;
    fields["path"] = refusal.words.path;
    fields["reason"] = refusal.reason;
    (void)support::log_event("helper.request_forbidden", fields);
    if (auto w = co_await conn.write_all(kForbiddenAnswer); !w) co_return w;
    (void)conn.shutdown_send();
    co_return Status{};
}

// The request read whole: parsed (its bytes become the request's text,
// without a copy) and routed.
awaitable<Status> serve_read_request(Connection& conn, const HelperContext& ctx, const ServeOptions& opts,
                                     std::string bytes, const std::optional<std::string>& remote,
                                     std::optional<std::string> cors_origin) {
    HelperRequest req = helper_parse_request(std::move(bytes), remote);
    // Every route's body passes here, before any parse or recursive walk:
    // a body nested deeper than any JSON reader takes is refused whole.
    if (req.too_deep) {
        // Named before the co_await (a temporary inside it is destroyed twice by GCC 12).
        const ProxyRequestError too_deep = request_error(K::NestingTooDeep);
        co_return co_await reject(conn, too_deep, remote);
    }
    Served s{conn, std::move(req), ctx, opts, std::move(cors_origin), std::nullopt, {}};
    co_return co_await route_request(s);
}

}  // namespace

awaitable<Status> handle_request(Connection& conn, const HelperContext& ctx, const ServeOptions& opts,
                                 BodyBudget& budget, const platform::LoopbackPeerUsers& peers) {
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
    std::optional<std::string> cors_origin;
    RequestReader reader(conn, budget, peers, opts, lease, cors_origin);
    auto read = co_await reader.read();
    if (auto* err = std::get_if<ProxyRequestError>(&read)) {
        if (err->kind == K::Io) co_return fail(Error(err->io_text));
        // A refused body's room is given back before the answer is written and the rest drained.
        lease.reset();
        co_return co_await reject(conn, *err, remote);
    }
    if (auto* refusal = std::get_if<Refusal>(&read)) co_return co_await forbid(conn, *refusal, remote);
    auto& bytes = std::get<std::string>(read);
    if (bytes.empty()) {
        (void)conn.shutdown_send();
        co_return Status{};
    }
    release.large = bytes.size() > kLargeRequestBytes;
    // Memory running out while the request is served is this request's
    // failure, answered when no answer has begun: never the helper's end.
    bool out_of_memory = false;
    Status served;
    try {
        served = co_await serve_read_request(conn, ctx, opts, std::move(bytes), remote, std::move(cors_origin));
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    if (!out_of_memory) co_return served;
    platform::allocator_release_free_memory();
    (void)support::log_event("helper.request_out_of_memory",
                             Json{{"remote_addr", remote ? Json(*remote) : Json(nullptr)},
                                  {"answered", !conn.answer_started()},
                                  {"message", proxy_request_error_display(request_error(K::OutOfMemory))}});
    if (conn.answer_started()) co_return fail(Error::os(ENOMEM));
    const ProxyRequestError oom = request_error(K::OutOfMemory);
    co_return co_await reject(conn, oom, remote);
}

}  // namespace vv::helper::detail
