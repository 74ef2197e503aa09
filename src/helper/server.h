#pragma once
// The loopback helper server: start lock, bind, accept loop, one request per
// connection, and the helper-only mode that binds with back-off.
//
//   auto server = co_await helper::serve(context, options);   // listening
//   ...                                                        // serves on its own task
//   server->stop();  co_await server->stopped();
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "helper/request.h"
#include "helper/services.h"

namespace vv::helper {

using namespace std::chrono_literals;

// Steps of a request's intake that its observer is told of.
enum class IntakeStep {
    // The head is complete and passed the gates, and the body bytes that came
    // with it hold their room in the budget (or are about to wait for it).
    HeadPassed,
    BodyWaitsForRoom  // bytes of the body found no room in the budget and wait for it
};

// The limits the server applies; the defaults are the production values.
struct ServerLimits {
    // Not an aggregate: GCC 12 destroys an aggregate-initialised temporary
    // passed to a coroutine inside co_await twice.
    ServerLimits() = default;
    // Connections served at once (kept below what the process's descriptor
    // limit allows). At the cap the oldest connection making no progress (its
    // head incomplete, or its body behind the progress rate below) is
    // answered 408 and closed to admit a new one; only when every slot holds a
    // request being served or a body that keeps up is the newcomer answered
    // 503 and closed.
    std::size_t max_connections = 256;
    // A body counts as making progress while, after the grace from its head's
    // end, it came at `body_progress_bytes_per_s` or faster over the last half
    // to whole `body_progress_window`: what it sent before earns nothing, so
    // a body that sent most of itself at once and then trickles gives way.
    // Local clients send bodies at many megabytes a second, and even a peer
    // on a slow network link sends more than this.
    std::size_t body_progress_bytes_per_s = 128 * 1024;
    std::chrono::milliseconds body_progress_grace = 1s;
    std::chrono::milliseconds body_progress_window = 2s;
    // From accept to the end of the request head, at the most: a client on
    // this machine sends its head in one go.
    std::chrono::milliseconds head_timeout = 10s;
    // From accept to the first byte: a silent connection gives its slot back
    // quickly, so idle sockets cannot starve real clients of connections.
    std::chrono::milliseconds first_byte_timeout = 3s;
    // Longest wait for the next bytes of a body.
    std::chrono::milliseconds body_idle_timeout = 30s;
    // The slowest a head or a body may arrive: after the grace period of its
    // phase, the bytes of the phase must keep up with this rate (each
    // `min_rate_bytes_per_s` bytes received buy one more second), so a socket
    // that sends a byte now and then cannot hold its slot for long.
    std::size_t min_rate_bytes_per_s = 500;
    std::chrono::milliseconds min_rate_grace = 5s;
    // Longest wait for the client to take the next bytes of an answer.
    std::chrono::milliseconds write_stall_timeout = 300s;
    // The total of the body bytes received and held by the requests being
    // read and served at once (helper/body_budget.h), and how long a body
    // that finds no room waits for it before it is answered 503 with
    // Retry-After.
    std::uint64_t bodies_in_flight = kBodiesInFlightLimit;
    std::chrono::milliseconds body_budget_wait = 2s;
    // After a rejection: how long the rest of the request is read and dropped.
    std::chrono::milliseconds drain_timeout = 1s;
    // The longest answer body the helper collects before relaying it whole.
    std::size_t max_whole_answer = 64 * 1024 * 1024;
    // Pause after a failed accept, doubled up to the maximum while failures repeat.
    std::chrono::milliseconds accept_backoff_min = 10ms;
    std::chrono::milliseconds accept_backoff_max = 1s;
    // Claude routes.
    std::chrono::milliseconds messages_timeout = 600s;
    std::chrono::milliseconds mcp_timeout = 24s;
    std::chrono::milliseconds claude_write_timeout = 2s;
};

// The process that listens on a busy port.
struct PortOccupier {
    PortOccupier() = default;
    PortOccupier(std::uint32_t pid, std::string image) : pid(pid), image(std::move(image)) {}
    std::uint32_t pid = 0;
    std::string image;  // the full path of its executable, or its name
};

struct ServeOptions {
    // Not an aggregate: GCC 12 destroys an aggregate-initialised temporary
    // passed to a coroutine inside co_await twice.
    ServeOptions() = default;
    std::uint16_t port = 57321;
    // The executor the server's tasks run on (an io_context's, usually).
    boost::asio::any_io_executor executor;
    // Where blocking work runs (files, the session-repair integration); empty
    // means a small pool the server owns and joins when it and its last
    // connection are gone (it outlives no runtime).
    boost::asio::any_io_executor blocking;
    ServerLimits limits;
    // Waits of the helper-only mode: a held start lock, and the back-off table
    // after a busy port (the last entry repeats).
    std::chrono::milliseconds lock_retry = 500ms;
    std::vector<std::chrono::milliseconds> busy_backoff = {2000ms, 5000ms, 15000ms, 30000ms, 60000ms};
    // Who listens on a busy port; none when it cannot be found (the default).
    std::function<std::optional<PortOccupier>(std::uint16_t port)> find_occupier;
    // Whether an occupier's executable is one of this product's own programs;
    // the default compares the file name with the "vandrel-vivaze" prefix.
    std::function<bool(const std::string& image)> is_own_program;
    // Tells the manager program about a foreign occupier (best effort), and
    // takes that request back once the port is bound or its holder is gone.
    std::function<void(const PortOccupier& occupier, std::uint16_t port)> write_conflict_request;
    std::function<void()> clear_conflict_request;
    // Full mode: how long a held start lock and a port still in use after the
    // conflict resolution are retried, and the pause between tries.
    std::chrono::milliseconds runtime_retry_window = 5000ms;
    std::chrono::milliseconds runtime_retry_step = 100ms;
    // Set by the start (from the data folder's token file) unless given: the
    // bearer a peer that is not this user's own client (another machine, or
    // another account of this one) must present (see helper/access_token.h).
    std::optional<std::string> remote_access_token;
    // Told of the steps of each request's intake, on its connection's strand
    // (for tests, which wait on them); none by default.
    std::function<void(IntakeStep)> on_intake;
};

// Resolves a busy helper port (blocking; run on the blocking pool): none when
// the occupier has been ended, else the message for the user.
using ConflictResolver = std::function<std::optional<std::string>(std::uint16_t port)>;

// A running server: the accept loop on its own task.
class HelperServer {
public:
    virtual ~HelperServer() = default;
    // The port the listener is bound to.
    virtual std::uint16_t port() const = 0;
    // Sends the shutdown signal: the listener closes, running requests finish.
    virtual void stop() = 0;
    // Completes once the accept loop has ended.
    virtual boost::asio::awaitable<void> stopped() = 0;
};

// "127.0.0.1" unless TARNWICK_HELPER_BIND names another host (trimmed).
std::string helper_bind_host();

// One start attempt: takes the start lock, binds the listener on the bind host
// and the port, logs helper.listening and starts the accept loop. The error of
// a held lock carries EWOULDBLOCK, that of a busy port EADDRINUSE.
boost::asio::awaitable<Result<std::shared_ptr<HelperServer>>> helper_server_start(HelperContext context,
                                                                               ServeOptions options);

// The helper inside the full-mode launcher: waits up to the retry window for
// the start lock; a failed bind logs helper.bind_failed and runs the conflict
// resolution, then binds again while the port is still in use. Errors read
// "failed to acquire gateway start guard for {port}" or "failed to bind helper
// runtime on {host}:{port}" over their cause.
boost::asio::awaitable<Result<std::shared_ptr<HelperServer>>> helper_runtime_serve(HelperContext context,
                                                                                ServeOptions options,
                                                                                ConflictResolver resolve);

// The helper-only mode: retries a held start lock every lock_retry and a busy
// port with the back-off table, reporting each new holder of the port once;
// returns once the server listens, or with the first other failure.
boost::asio::awaitable<Result<std::shared_ptr<HelperServer>>> serve(HelperContext context, ServeOptions options);

}  // namespace vv::helper
