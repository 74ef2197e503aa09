#pragma once
// The page bridge of one injected page: the binding calls the DevTools
// session hands over, one at a time. Each call is served on one of three lanes:
//
//  - reads: seven read paths are started and run concurrently (at most 16 at
//    once per page), each under its own time limit, answered as they finish;
//  - status: "/backend/status", the path the bridge health check calls, runs
//    at once beside everything else (at most 4 at once; more wait in order),
//    so a slow call never makes a working bridge look broken;
//  - in order: every other path, served one after another in arrival order.
//
// Handing a call over never waits for its answer, so the session keeps
// reading the page while a slow in-order call runs. When the session is told
// to stop (a newer injection replaced it), settle() lets the calls in flight
// finish and answers the ones that do not finish in time with a rejection, so
// no call of the page is left without an answer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/event.h"
#include "bridge/hooks.h"
#include "devtools/bridge_session.h"

namespace vv::bridge {

inline constexpr std::size_t kMaxPendingBridgeReads = 16;
// Status calls are quick file reads; a page that sends more at once gets the
// rest served in order rather than without bound.
inline constexpr std::size_t kMaxConcurrentStatusCalls = 4;
inline constexpr std::string_view kStatusPath = "/backend/status";
// The answer of a call that was still running when its session was settled.
inline constexpr std::string_view kSettledMessage = "the page bridge was replaced before this call finished";

// The time limit of a read path; none for a path served in place.
std::optional<std::chrono::seconds> bridge_read_limit(std::string_view path);

// The request id in a payload text that is not JSON: the first `"id"` key,
// a colon and a quoted text (a backslash takes the next character literally).
std::optional<std::string> bridge_scan_request_id(std::string_view text);

// The id, path and payload of a binding call; none when it has no text id.
struct BridgeRequest {
    std::string id;
    std::string path;
    Json payload;
};

class PageBridgeSession final : public devtools::BridgeSession,
                                public std::enable_shared_from_this<PageBridgeSession> {
public:
    // Read limits may be scaled down (tests); 1 keeps them as they are.
    explicit PageBridgeSession(BridgeRequestHandler handler, double read_limit_scale = 1.0);

    // Starts the call on its lane and returns. An error means an earlier
    // answer could not be sent (the page is gone): it ends the session.
    Task<Status> on_binding_call(devtools::BindingCall call, std::shared_ptr<devtools::PageChannel> page) override;
    Task<void> settle(std::chrono::milliseconds limit) override;
    void on_session_end(std::string reason) override;

    std::size_t pending_reads_for_tests() const { return pending_.load(); }
    // Calls handed over and not yet answered, on every lane.
    std::size_t calls_in_flight_for_tests() const;
    bool ended() const { return ended_->is_set(); }

private:
    // One call between its hand-over and its answer.
    struct Flight {
        std::string request_id;
        std::shared_ptr<devtools::PageChannel> page;
        bool answering = false;  // its own answer is being sent
    };
    struct Queued {
        std::uint64_t flight = 0;
        BridgeRequest request;
        std::shared_ptr<devtools::PageChannel> page;
    };

    std::uint64_t begin_flight(const std::string& request_id, std::shared_ptr<devtools::PageChannel> page);
    // Takes the call out of the flights; false when it was settled meanwhile
    // (its answer has been sent already).
    bool claim_flight(std::uint64_t flight);
    Task<void> answer_flight(std::uint64_t flight, std::shared_ptr<devtools::PageChannel> page, std::string request_id,
                             Result<Json> outcome);

    static Task<void> run_read(std::shared_ptr<PageBridgeSession> self, std::uint64_t flight,
                               std::shared_ptr<devtools::PageChannel> page, BridgeRequest request,
                               std::chrono::steady_clock::duration limit);
    static Task<void> run_status(std::shared_ptr<PageBridgeSession> self, std::uint64_t flight,
                                 std::shared_ptr<devtools::PageChannel> page, BridgeRequest request);
    static Task<void> run_in_order(std::shared_ptr<PageBridgeSession> self);

    BridgeRequestHandler handler_;
    double scale_;
    std::shared_ptr<async::Event> ended_ = std::make_shared<async::Event>();
    std::atomic<std::size_t> pending_{0};

    mutable std::mutex m_;
    std::uint64_t next_flight_ = 1;
    std::map<std::uint64_t, Flight> flights_;
    std::deque<Queued> in_order_;
    bool in_order_running_ = false;
    std::size_t status_running_ = 0;
    std::optional<Error> broken_;  // the first answer that could not be sent
    // Set when no call is in flight; replaced by a fresh one when a call starts.
    std::shared_ptr<async::Event> idle_ = std::make_shared<async::Event>();
};

// The factory the injection calls for each new page session.
devtools::BridgeSessionFactory bridge_session_factory(BridgeRequestHandler handler);

}  // namespace vv::bridge
