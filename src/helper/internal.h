#pragma once
// Inside the helper server: the connection and the request being served.
// Included only by the server's own .cpp files (it brings in Asio and Beast).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "helper/body_budget.h"
#include "helper/request.h"
#include "helper/server.h"
#include "platform/peer_user.h"

namespace vv::helper::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;

// An I/O failure as the system's error: the errno of the failure where there
// is one (a time limit counts as ETIMEDOUT).
Error io_error(const boost::system::error_code& ec);
// "1.2.3.4:5" or "[::1]:5" (with "%zone" when the scope is not 0).
std::string endpoint_text(const tcp::endpoint& ep);
// The category name of an errno value, as events write it ("ConnectionReset").
std::string io_category_name(int code);

class Connection;

// What the accept loop keeps of a connection it admitted. While the request
// head is incomplete, or its body has come slower than any local client
// sends over the last moments, the connection may be shed (answered 408) to
// admit a newer one or to give its body's room to another (the cap and the
// budget must never let slow sockets keep a real client out); once the whole
// request is in it is served to its end. `conn` and `evicted` are touched
// only on the connection's strand.
struct Admitted final : BodyHolder, std::enable_shared_from_this<Admitted> {
    Admitted(asio::any_io_executor strand, const ServerLimits& limits)
        : strand(std::move(strand)),
          progress_rate(std::max<std::size_t>(limits.body_progress_bytes_per_s, 1)),
          progress_grace(limits.body_progress_grace),
          progress_half_window(std::max(limits.body_progress_window / 2, std::chrono::milliseconds(1))) {}
    asio::any_io_executor strand;
    // The progress rule (ServerLimits), copied: a shed posted late never reads a server that is gone.
    const std::size_t progress_rate;
    const std::chrono::milliseconds progress_grace, progress_half_window;
    std::atomic<bool> head_complete{false};
    // The body's progress: when the head was complete (steady clock ticks),
    // the body's bytes received since and when the last came, and two marks
    // (when, how many bytes by then) at least half the progress window
    // apart, the newer one moved on as bytes come: the rate is judged from
    // them, over the last half to whole window. `request_read` once all are in.
    std::atomic<std::chrono::steady_clock::rep> body_since{0};
    std::atomic<std::uint64_t> body_received{0};
    std::atomic<std::chrono::steady_clock::rep> older_at{0}, newer_at{0}, last_at{0};
    std::atomic<std::uint64_t> older_bytes{0}, newer_bytes{0};
    std::atomic<bool> request_read{false};
    // While its body waits for room in the budget, the helper holds it back:
    // its pause is no sign of a slow client.
    std::atomic<bool> waiting_for_room{false};
    std::atomic<bool> evict_requested{false};
    bool evicted = false;
    Connection* conn = nullptr;

    // On the connection's strand: `received` bytes of the body are in.
    void body_progress(std::uint64_t received);
    // On the connection's strand: the body goes on after the helper held it
    // back; its rate is judged afresh from now.
    void progress_restarts();
    // Whether the head is incomplete, or the body is behind the progress rate
    // of late (after its grace); never once the whole request is in.
    bool making_no_progress(std::chrono::steady_clock::time_point now) const;
    // On the connection's strand: closes its reading, unless it made progress
    // meanwhile; whether it is closed.
    bool evict_if_stalled();

    // The body budget's view (helper/body_budget.h).
    bool stalled(std::chrono::steady_clock::time_point now) const override {
        return head_complete && making_no_progress(now);
    }
    void shed() override;
};

// One accepted connection. Every wait on it has a time limit.
class Connection {
public:
    Connection(tcp::socket socket, const ServerLimits& limits, std::shared_ptr<Admitted> admitted = {});
    // What the accept loop keeps of it (none for a connection refused at the cap).
    const std::shared_ptr<Admitted>& admitted() const { return admitted_; }

    beast::tcp_stream& stream() { return stream_; }
    const ServerLimits& limits() const { return limits_; }
    const std::optional<tcp::endpoint>& peer() const { return peer_; }
    const std::optional<tcp::endpoint>& local() const { return local_; }
    std::uint16_t local_port() const { return local_ ? local_->port() : 0; }

    // Writes every byte; a client that takes nothing for the stall limit fails it.
    awaitable<Status> write_all(std::string_view bytes);
    // Writes every byte within the limit.
    awaitable<Status> write_within(std::string_view bytes, std::chrono::milliseconds limit);
    // Writes the pieces in order as gathered writes (no joining copy), with
    // the stall limit of write_all.
    awaitable<Status> write_all_parts(std::span<const std::string_view> parts);
    // Reads what is there, waiting until the deadline at most (then
    // beast::error::timeout). The connection stays open after a timeout, so an
    // answer can still be written.
    awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
        asio::mutable_buffer buffer, std::chrono::steady_clock::time_point deadline);
    // Whether any byte of an answer was handed to the socket.
    bool answer_started() const { return answer_started_; }
    // Shuts the sending side; "not connected" counts as success.
    Status shutdown_send();
    // Reads and drops what the client still sends, until its end or the limit.
    awaitable<void> drain(std::chrono::milliseconds limit);
    // The request head is complete; its body is being received.
    void head_complete();
    // The body's bytes received so far (the first call marks when the body
    // began), and the end of the request: from then on the connection is
    // served to its end.
    void body_progress(std::uint64_t received) {
        if (admitted_) admitted_->body_progress(received);
    }
    void request_read() {
        if (admitted_) admitted_->request_read = true;
    }
    // The body waits for room in the budget (true), or goes on (false).
    void waiting_for_room(bool waiting) {
        if (!admitted_) return;
        if (!waiting) admitted_->progress_restarts();
        admitted_->waiting_for_room = waiting;
    }
    // Shed by the accept loop or the body budget (see Admitted): its pending
    // read ends and the request is answered 408; on the connection's strand.
    void evict();
    bool evicted() const { return admitted_ && admitted_->evicted; }

private:
    awaitable<Status> write_buffers(std::span<asio::const_buffer> buffers, std::chrono::milliseconds limit);
    // Waits until the socket takes more bytes, at most `limit`.
    awaitable<Status> wait_writable(std::chrono::milliseconds limit);

    beast::tcp_stream stream_;
    const ServerLimits& limits_;
    // The stall limit of a write the client is behind on, made on first need.
    std::optional<asio::steady_timer> stall_;
    std::optional<tcp::endpoint> peer_;
    std::optional<tcp::endpoint> local_;
    std::shared_ptr<Admitted> admitted_;
    bool answer_started_ = false;
};

// Watches the client's connection while its request is served: the end of
// the connection (the client closed it or it was reset) tells the departure,
// which cancels the upstream transfers registered with it. One wait on the
// socket for the whole answer, no system call per relayed chunk; what the
// client sends after its request is read and dropped. Made and ended on the
// connection's strand, where the watch runs.
class ClientWatch {
public:
    ClientWatch(Connection& conn, asio::any_io_executor strand);
    ~ClientWatch();
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;
    const std::shared_ptr<ClientDeparture>& departure() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The request being served, handed from stage to stage; what every route
// does with it (its events, its context, its answers) is in helper/served.h.
struct Served {
    Connection& conn;
    HelperRequest req;
    const HelperContext& ctx;
    const ServeOptions& opts;
    // The allowed origin of the request, echoed in the cross-origin lines.
    std::optional<std::string> cors_origin;
    // The body's context (helper_request_context), parsed once on first use.
    std::optional<Json> context;
    // Events of this request written once its upstream request is on its way
    // (a model route), off the path to the client's first byte; every other
    // route writes them before it answers (log_deferred_events).
    std::vector<std::pair<std::string, Json>> deferred_events;
};

// Runs a blocking function on the blocking pool and resumes the caller with its
// result. Not a coroutine itself: the function is moved straight into the
// spawned task, so no coroutine parameter holds a copy of it.
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(asio::any_io_executor pool, F f) {
    using R = std::invoke_result_t<F>;
    return asio::co_spawn(
        pool, [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); }, asio::use_awaitable);
}
asio::any_io_executor blocking_executor(const ServeOptions& opts);

// The listener on (host, port): each resolved address in turn, the first that binds wins.
awaitable<Result<tcp::acceptor>> bind_listener(asio::any_io_executor ex, const std::string& host, std::uint16_t port);
// Marks the listener, logs helper.listening and starts the accept loop.
awaitable<Result<std::shared_ptr<HelperServer>>> start_listening(HelperContext context, ServeOptions options,
                                                                tcp::acceptor acceptor);

// The stages.
awaitable<Status> handle_request(Connection& conn, const HelperContext& ctx, const ServeOptions& opts,
                                 BodyBudget& budget, const platform::LoopbackPeerUsers& peers);
awaitable<Status> route_request(Served& s);

// Service endpoints: each returns its service answer, or an error that ends the request.
struct ServiceAnswer {
    std::string status;
    Json body;
    std::string event;
};
// The service path's endpoint when the method is one it accepts; none otherwise.
awaitable<std::optional<Result<ServiceAnswer>>> service_endpoint(Served& s);

}  // namespace vv::helper::detail
