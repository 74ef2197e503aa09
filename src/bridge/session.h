#pragma once
// The page bridge of one injected page: the binding calls the DevTools
// session hands over, one at a time. Seven read paths are started and run
// concurrently (at most 16 at once per page), each under its own time limit,
// and answered as they finish; every other path is served in place, so those
// are answered strictly in order.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/event.h"
#include "bridge/hooks.h"
#include "devtools/bridge_session.h"

namespace vv::bridge {

inline constexpr std::size_t kMaxPendingBridgeReads = 16;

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

    Task<Status> on_binding_call(devtools::BindingCall call, std::shared_ptr<devtools::PageChannel> page) override;
    void on_session_end(std::string reason) override;

    std::size_t pending_reads_for_tests() const { return pending_.load(); }
    bool ended() const { return ended_->is_set(); }

private:
    static Task<void> run_read(std::shared_ptr<PageBridgeSession> self, std::shared_ptr<devtools::PageChannel> page,
                               BridgeRequest request, std::chrono::steady_clock::duration limit);

    BridgeRequestHandler handler_;
    double scale_;
    std::shared_ptr<async::Event> ended_ = std::make_shared<async::Event>();
    std::atomic<std::size_t> pending_{0};
};

// The factory the injection calls for each new page session.
devtools::BridgeSessionFactory bridge_session_factory(BridgeRequestHandler handler);

}  // namespace vv::bridge
