// Putting the helper on the air: start lock, bind, the accept loop with its
// connection cap, one task per connection, and the helper-only mode that
// waits out a held lock or a busy port.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "async/runtime.h"
#include "common/text.h"
#include "helper/access_token.h"
#include "helper/answers.h"
#include "helper/gates.h"
#include "helper/internal.h"
#include "helper/start_lock.h"
#include "platform/descriptor_limit.h"
#include "platform/env.h"
#include "platform/loopback.h"
#include "support/event_log.h"

namespace vv::helper {

namespace detail {

void Admitted::body_progress(std::uint64_t received) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (body_since == 0) {
        body_since = now;
        older_at = newer_at = now;
        older_bytes = newer_bytes = received;
    }
    body_received = received;
    last_at = now;
    const auto half = std::chrono::duration_cast<std::chrono::steady_clock::duration>(progress_half_window).count();
    if (now - newer_at.load() < half) return;
    older_at = newer_at.load();
    older_bytes = newer_bytes.load();
    newer_at = now;
    newer_bytes = received;
}

void Admitted::progress_restarts() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::uint64_t received = body_received;
    older_at = newer_at = last_at = now;
    older_bytes = newer_bytes = received;
}

bool Admitted::making_no_progress(std::chrono::steady_clock::time_point now) const {
    using clock = std::chrono::steady_clock;
    if (!head_complete) return true;
    if (request_read || waiting_for_room) return false;
    const auto since = clock::time_point(clock::duration(body_since.load()));
    if (since.time_since_epoch().count() == 0) return false;  // not yet counted
    if (now < since + progress_grace) return false;
    // Nothing came for half a window: no rate keeps up with that.
    if (now - clock::time_point(clock::duration(last_at.load())) >= progress_half_window) return true;
    // Judged from the newer mark once it is half a window old, else from the
    // older one: over the last half to whole window, never since the start.
    auto at = clock::time_point(clock::duration(newer_at.load()));
    std::uint64_t from = newer_bytes;
    if (now - at < progress_half_window) {
        at = clock::time_point(clock::duration(older_at.load()));
        from = older_bytes;
    }
    const double elapsed = std::chrono::duration<double>(now - at).count();
    if (elapsed <= 0) return false;
    const std::uint64_t received = body_received;
    const std::uint64_t recent = received > from ? received - from : 0;
    return static_cast<double>(recent) < static_cast<double>(progress_rate) * elapsed;
}

bool Admitted::evict_if_stalled() {
    if (evicted) return true;
    if (!making_no_progress(std::chrono::steady_clock::now())) return false;
    evicted = true;
    if (conn) conn->evict();
    return true;
}

void Admitted::shed() {
    asio::post(strand, [self = shared_from_this()] { self->evict_if_stalled(); });
}

namespace {

// The connections being served, oldest first, under a cap. At the cap the
// oldest connection making no progress (a head still incomplete, a body that
// trickles) is closed to admit the new one: a slow or silent socket holds its
// slot only until a newer client needs it, so no number of them keeps a real
// client out, and a client that sends its request at a local client's pace is
// never cut off for another.
class Admission {
public:
    Admission(std::size_t cap, const ServerLimits& limits)
        : cap_(cap), limits_(limits), slots_(std::make_shared<Slots>()) {}

    // A slot for a connection served on `strand`; none when every slot holds a
    // connection making progress (the newcomer is turned away).
    std::shared_ptr<Admitted> admit(asio::any_io_executor strand) {
        std::shared_ptr<Admitted> victim;
        auto admitted = std::make_shared<Admitted>(std::move(strand), limits_);
        {
            std::lock_guard lock(slots_->mutex);
            if (slots_->live >= cap_) {
                const auto now = std::chrono::steady_clock::now();
                for (const auto& a : slots_->list) {
                    if (!a->evict_requested && a->making_no_progress(now)) {
                        victim = a;
                        break;
                    }
                }
                if (!victim) return nullptr;
                victim->evict_requested = true;
                --slots_->live;
            }
            slots_->list.push_back(admitted);
            ++slots_->live;
        }
        // On the victim's strand, where its socket is used. A request that
        // made progress meanwhile keeps its connection, and its slot counts
        // again: the cap then sheds the next stalled connection it meets.
        if (victim)
            asio::post(victim->strand, [victim, slots = slots_] {
                if (victim->evict_if_stalled()) return;
                std::lock_guard lock(slots->mutex);
                const bool listed = std::find(slots->list.begin(), slots->list.end(), victim) != slots->list.end();
                if (listed && victim->evict_requested.exchange(false)) ++slots->live;
            });
        return admitted;
    }

    void release(const std::shared_ptr<Admitted>& a) {
        std::lock_guard lock(slots_->mutex);
        auto it = std::find(slots_->list.begin(), slots_->list.end(), a);
        if (it == slots_->list.end()) return;
        if (!a->evict_requested) --slots_->live;
        slots_->list.erase(it);
    }

private:
    // Shared with the evictions posted to the victims' strands, which may run
    // after the server is gone.
    struct Slots {
        std::mutex mutex;
        std::deque<std::shared_ptr<Admitted>> list;
        std::size_t live = 0;  // slots not on their way out
    };
    const std::size_t cap_;
    const ServerLimits limits_;
    std::shared_ptr<Slots> slots_;
};

// Threads of the server's own blocking pool: file reads and the
// session-repair integration are short and rare, four never queue for long.
constexpr std::size_t kBlockingThreads = 4;

// Descriptors the helper keeps apart from its clients' connections: the
// listener, the log, settings and state files, the runtime's own.
constexpr std::size_t kReservedDescriptors = 32;

// The connection cap within the descriptors the process may open: each
// served connection may hold an upstream connection too, so the cap is half
// of what is left, and slow sockets are shed before accept runs out.
std::size_t connection_cap(std::size_t configured) {
    auto limit = platform::open_descriptor_limit();
    if (!limit) return configured;
    const std::size_t room = *limit > kReservedDescriptors ? (*limit - kReservedDescriptors) / 2 : 1;
    return std::max<std::size_t>(1, std::min(configured, room));
}

struct ServerState {
    explicit ServerState(const ServerLimits& limits)
        : admission(connection_cap(limits.max_connections), limits), budget(limits.bodies_in_flight) {}
    // Blocking jobs hold a copy of their connection's strand until their pool
    // thread has let go of it: the pool is joined here, when the last
    // connection and the server are gone, so no pool thread still touches an
    // executor of the runtime once the runtime itself goes.
    ~ServerState() {
        if (pool) pool->join();
    }
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;
    std::unique_ptr<asio::thread_pool> pool;  // only when the caller gave no blocking executor
    HelperContext ctx;
    ServeOptions opts;
    Admission admission;
    BodyBudget budget;
    // Whose loopback peers are (opened with the server: no descriptor per request).
    platform::LoopbackPeerUsers peers;
};

// Gives the connection's slot back when its task ends.
class AdmissionSlot {
public:
    AdmissionSlot(std::shared_ptr<ServerState> st, std::shared_ptr<Admitted> a) : st_(std::move(st)), a_(std::move(a)) {}
    ~AdmissionSlot() {
        a_->conn = nullptr;
        st_->admission.release(a_);
    }
    AdmissionSlot(const AdmissionSlot&) = delete;
    AdmissionSlot& operator=(const AdmissionSlot&) = delete;

private:
    std::shared_ptr<ServerState> st_;
    std::shared_ptr<Admitted> a_;
};

awaitable<void> connection_task(std::shared_ptr<ServerState> st, tcp::socket socket, std::shared_ptr<Admitted> admitted) {
    AdmissionSlot slot(st, admitted);
    if (admitted->evicted) co_return;  // closed for a newer connection before it began
    Connection conn(std::move(socket), st->opts.limits, admitted);
    admitted->conn = &conn;
    Status result;
    try {
        result = co_await handle_request(conn, st->ctx, st->opts, st->budget, st->peers);
    } catch (const std::exception& e) {
        result = fail(Error(e.what()));
    }
    admitted->conn = nullptr;
    if (result || conn.evicted()) co_return;
    Json fields = Json::object();
    fields["remote_addr"] = conn.peer() ? Json(endpoint_text(*conn.peer())) : Json(nullptr);
    fields["message"] = "本地代理连接处理失败";
    auto code = result.error().first_os_code();
    fields["io_kind"] = code ? Json(io_category_name(*code)) : Json(nullptr);
    (void)support::log_event("helper.connection_failed", fields);
}

// One connection too many: a short 503 so the client is not left hanging.
awaitable<void> refuse_busy(tcp::socket socket, ServerLimits limits) {
    Connection conn(std::move(socket), limits);
    (void)co_await conn.write_within(kBusyAnswer, limits.claude_write_timeout);
    (void)conn.shutdown_send();
    co_await conn.drain(limits.drain_timeout);
}

// The executor a new connection runs on: the runtime's next loop when the
// acceptor runs on the runtime, the acceptor's own executor otherwise.
asio::any_io_executor connection_loop(const asio::any_io_executor& acceptor) {
    async::Runtime* rt = async::Runtime::current();
    if (rt && rt->owns(asio::query(acceptor, asio::execution::context))) return rt->next_io().get_executor();
    return acceptor;
}

class Server final : public HelperServer, public std::enable_shared_from_this<Server> {
public:
    Server(std::shared_ptr<ServerState> st, tcp::acceptor acceptor, asio::any_io_executor ex)
        : st_(std::move(st)),
          strand_(asio::make_strand(ex)),
          acceptor_(std::move(acceptor)),
          done_(strand_, std::chrono::steady_clock::time_point::max()),
          port_(acceptor_.local_endpoint().port()) {}

    ~Server() override = default;

    std::uint16_t port() const override { return port_; }

    void stop() override {
        asio::post(strand_, [self = shared_from_this()] {
            self->stopping_ = true;
            boost::system::error_code ec;
            self->acceptor_.close(ec);
            self->backoff_.reset();
        });
    }

    awaitable<void> stopped() override {
        // The check and the wait must run on the strand, where the accept loop
        // sets ended_ and cancels done_: a caller's coroutine resumes on its
        // own executor, and a wait started there could miss the cancel.
        auto waiting = asio::co_spawn(strand_, wait_ended(shared_from_this()), asio::use_awaitable);
        co_await std::move(waiting);
    }

    void start() {
        asio::co_spawn(strand_, accept_loop(shared_from_this()), asio::detached);
    }

private:
    static awaitable<void> wait_ended(std::shared_ptr<Server> self) {
        if (self->ended_) co_return;
        auto [ec] = co_await self->done_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }

    static awaitable<void> accept_loop(std::shared_ptr<Server> self) {
        auto& limits = self->st_->opts.limits;
        auto pause = limits.accept_backoff_min;
        bool failing = false;
        while (!self->stopping_) {
            // A server on the runtime hands each connection to one of its
            // loops in turn; the connection and all it starts stay there.
            asio::any_io_executor loop = connection_loop(self->acceptor_.get_executor());
            auto [ec, socket] = co_await self->acceptor_.async_accept(loop, asio::as_tuple(asio::use_awaitable));
            if (self->stopping_) break;
            if (ec) {
                // Descriptors running out make accept fail at once, again and
                // again: pause (growing) instead of spinning, and say so once.
                if (!failing) {
                    Json fields = Json::object();
                    fields["error_kind"] = io_category_name(ec.value());
                    fields["message"] = ec.message();
                    (void)support::log_event("helper.accept_failed", fields);
                }
                failing = true;
                self->backoff_.emplace(self->strand_, pause);
                (void)co_await self->backoff_->async_wait(asio::as_tuple(asio::use_awaitable));
                pause = std::min(pause * 2, limits.accept_backoff_max);
                continue;
            }
            failing = false;
            pause = limits.accept_backoff_min;
            if (!platform::make_non_inheritable(socket.native_handle())) continue;  // closed unanswered
            // Each connection on a strand of its own: the parallel waits of one
            // request (an answer against its time limit, a write against its
            // stall limit) must never complete on two runtime threads at once.
            auto strand = asio::make_strand(socket.get_executor());
            auto admitted = self->st_->admission.admit(strand);
            if (!admitted) {
                asio::co_spawn(socket.get_executor(), refuse_busy(std::move(socket), limits), asio::detached);
                continue;
            }
            asio::co_spawn(strand, connection_task(self->st_, std::move(socket), std::move(admitted)), asio::detached);
        }
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
        self->ended_ = true;
        self->done_.cancel();
    }

    std::shared_ptr<ServerState> st_;
    asio::strand<asio::any_io_executor> strand_;
    tcp::acceptor acceptor_;
    asio::steady_timer done_;
    std::optional<asio::steady_timer> backoff_;
    std::uint16_t port_;
    bool stopping_ = false;
    bool ended_ = false;
};

}  // namespace

// The listener on (host, port): each resolved address in turn, the first that binds wins.
awaitable<Result<tcp::acceptor>> bind_listener(asio::any_io_executor ex, const std::string& host, std::uint16_t port) {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                          tcp::resolver::numeric_service,
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail(io_error(rec).context(fmt::format("could not resolve {}", host)));
    if (results.empty()) co_return fail(Error::os(EINVAL).context("could not resolve to any address"));
    Error last;
    for (const auto& entry : results) {
        tcp::acceptor acceptor(ex);
        boost::system::error_code ec;
        acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(entry.endpoint(), ec);
        if (!ec) acceptor.listen(128, ec);
        if (!ec) co_return std::move(acceptor);
        last = io_error(ec);
    }
    co_return fail(last);
}

awaitable<Result<std::shared_ptr<HelperServer>>> start_listening(HelperContext context, ServeOptions options,
                                                                tcp::acceptor acceptor) {
    if (auto flag = platform::make_non_inheritable(acceptor.native_handle()); !flag) co_return fail(flag.error());
    auto reported_host = helper_bind_host();
    boost::system::error_code local_ec;
    auto local = acceptor.local_endpoint(local_ec);
    // Peers that are not this user's own clients (another machine, or
    // another account of this one) are served only with the access token,
    // kept in the data folder for this user whenever the helper serves.
    std::optional<Error> token_error;
    if (!options.remote_access_token) {
        auto file = helper_access_token_path();
        auto token = file ? helper_access_token_load_or_create(*file) : Result<std::string>(fail(file.error()));
        if (token) {
            options.remote_access_token = std::move(*token);
        } else {
            // Without its token the helper still serves this user; strangers are refused.
            Json failed = Json::object();
            failed["message"] = token.error().chain_text();
            (void)support::log_event("helper.access_token_unavailable", failed);
            token_error = token.error();
        }
    }
    if (local_ec || !ip_text_is_loopback(local.address().to_string())) {
        // Reachable from other machines: those peers need the access token.
        if (token_error) co_return fail(token_error->context("failed to prepare the helper access token"));
        Json warning = Json::object();
        warning["bind_host"] = reported_host;
        warning["address"] = local_ec ? reported_host : local.address().to_string();
        warning["helper_port"] = options.port;
        (void)support::log_event("helper.bind_not_loopback", warning);
        fmt::print(stderr, "[launcher] 警告：helper 监听在非回环地址 {}，其他机器的请求须携带访问令牌。\n", reported_host);
    }
    Json fields = Json::object();
    fields["helper_port"] = options.port;
    fields["bind_host"] = reported_host;
    fields["address"] = fmt::format("http://{}:{}", reported_host, options.port);
    (void)support::log_event("helper.listening", fields);

    auto ex = options.executor;
    auto st = std::make_shared<ServerState>(options.limits);
    st->ctx = std::move(context);
    st->opts = std::move(options);
    if (!st->opts.blocking) {
        st->pool = std::make_unique<asio::thread_pool>(kBlockingThreads);
        st->opts.blocking = st->pool->get_executor();
    }
    auto server = std::make_shared<Server>(st, std::move(acceptor), ex);
    server->start();
    co_return std::shared_ptr<HelperServer>(server);
}

}  // namespace detail

std::string helper_bind_host() {
    if (auto v = platform::env_text("TARNWICK_HELPER_BIND")) {
        auto trimmed = text::trimmed(*v);
        if (!trimmed.empty()) return trimmed;
    }
    return "127.0.0.1";
}

boost::asio::awaitable<Result<std::shared_ptr<HelperServer>>> helper_server_start(HelperContext context,
                                                                               ServeOptions options) {
    using namespace detail;
    if (auto complete = helper_services_check(context.services); !complete) co_return fail(complete.error());
    if (!options.executor) options.executor = co_await asio::this_coro::executor;
    auto port = options.port;
    auto lock = gateway_start_lock_acquire(port);
    if (!lock) co_return fail(lock.error());
    auto host = helper_bind_host();
    auto acceptor = co_await bind_listener(options.executor, host, port);
    if (!acceptor) co_return fail(acceptor.error());
    co_return co_await start_listening(std::move(context), std::move(options), std::move(*acceptor));
}

namespace {

std::string file_name_text(const std::string& image) {
    auto name = std::filesystem::path(image).filename().string();
    return name.empty() ? image : name;
}

struct Occupier {
    enum class Kind { Own, ThirdParty, Unidentified } kind = Kind::Unidentified;
    PortOccupier who;
    bool same_as(const Occupier& o) const {
        if (kind != o.kind) return false;
        if (kind == Kind::Own) return who.pid == o.who.pid;
        if (kind == Kind::ThirdParty) return who.pid == o.who.pid && who.image == o.who.image;
        return true;
    }
};

void report_occupier(const Occupier& o, std::uint16_t port, std::uint32_t attempt, const ServeOptions& opts) {
    Json fields = Json::object();
    switch (o.kind) {
        case Occupier::Kind::Own:
            fields["port"] = port;
            fields["pid"] = o.who.pid;
            fields["attempt"] = attempt;
            (void)support::log_event("launcher.helper_only_yield_to_owner", fields);
            fmt::print(stderr, "[launcher] 本地服务（pid {}）正在运行，后台入口等待端口 {} 释放。\n", o.who.pid, port);
            break;
        case Occupier::Kind::Unidentified:
            fields["helper_port"] = port;
            fields["attempt"] = attempt;
            (void)support::log_event("launcher.helper_only_port_busy", fields);
            fmt::print(stderr, "[launcher] helper 端口 {} 暂被占用，释放后自动重试。\n", port);
            break;
        case Occupier::Kind::ThirdParty:
            if (opts.write_conflict_request) opts.write_conflict_request(o.who, port);
            fields["port"] = port;
            fields["pid"] = o.who.pid;
            fields["process"] = file_name_text(o.who.image);
            fields["attempt"] = attempt;
            (void)support::log_event("helper.bind_conflict_thirdparty", fields);
            fmt::print(stderr, "[launcher] helper 端口 {} 被第三方进程（pid {}）占用，释放后自动重试。\n", port,
                       o.who.pid);
            break;
    }
    std::fflush(stderr);
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<HelperServer>>> serve(HelperContext context, ServeOptions options) {
    namespace asio = boost::asio;
    if (!options.executor) options.executor = co_await asio::this_coro::executor;
    std::uint32_t attempt = 0;
    std::optional<Occupier> last_reported;
    // A conflict request written for a foreign holder stays only while that
    // holder keeps the port: the manager program must not offer to end a
    // process that is gone, or one that no longer stands in the way.
    bool request_out = false;
    auto take_request_back = [&] {
        if (request_out && options.clear_conflict_request) options.clear_conflict_request();
        request_out = false;
    };
    asio::steady_timer wait(options.executor);
    for (;;) {
        auto started = co_await helper_server_start(context, options);
        if (started) take_request_back();
        if (started) {
            if (attempt > 0) {
                Json fields = Json::object();
                fields["helper_port"] = options.port;
                fields["attempts"] = attempt;
                (void)support::log_event("launcher.helper_port_recovered", fields);
            }
            co_return started;
        }
        auto code = started.error().first_os_code();
        if (code == EWOULDBLOCK) {
            wait.expires_after(options.lock_retry);
            co_await wait.async_wait(asio::use_awaitable);
            continue;
        }
        if (code != EADDRINUSE) co_return started;
        ++attempt;
        Occupier occupier;
        if (options.find_occupier) {
            if (auto found = options.find_occupier(options.port)) {
                occupier.who = *found;
                auto is_own = options.is_own_program ? options.is_own_program(found->image)
                                                     : text::starts_with(file_name_text(found->image), "vandrel-vivaze");
                occupier.kind = is_own ? Occupier::Kind::Own : Occupier::Kind::ThirdParty;
            }
        }
        const auto& table = options.busy_backoff;
        auto pause = table.empty() ? std::chrono::milliseconds(1000) : table[std::min<std::size_t>(attempt - 1, table.size() - 1)];
        if (occupier.kind != Occupier::Kind::ThirdParty) take_request_back();
        if (!last_reported || !last_reported->same_as(occupier)) {
            report_occupier(occupier, options.port, attempt, options);
            if (occupier.kind == Occupier::Kind::ThirdParty && options.write_conflict_request) request_out = true;
            last_reported = occupier;
        }
        wait.expires_after(pause);
        co_await wait.async_wait(asio::use_awaitable);
    }
}

}  // namespace vv::helper
