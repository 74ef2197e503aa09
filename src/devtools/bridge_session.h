#pragma once
// What a page bridge needs of one injected page's DevTools session, and what
// the injection needs of the bridge. The DevTools client owns the websocket:
// it reads every message, keeps track of the page's execution contexts and
// hands the bridge only the binding calls that come from the main frame of the
// app's own origin. The bridge answers by evaluating expressions back in the
// page through the PageChannel it is given; it learns when the session ends.
//
// Plain types only: no Asio or Beast here, so the bridge builds against this
// header without the websocket machinery.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "async/task.h"
#include "common/error.h"

namespace vv::devtools {

using async::Task;

// The name of the runtime binding the page calls the launcher through.
inline constexpr const char* kBindingName = "codexSessionDeleteV2";

// The bridge helper that the injection installs in the page defines the
// answer functions the bridge evaluates: window.__codexSessionDeleteResolve(id,
// result) resolves the page's call `id` with `result`, and
// window.__codexSessionDeleteReject(id, message) resolves it with
// {status: "failed", message}.
inline constexpr const char* kResolveFunction = "window.__codexSessionDeleteResolve";
inline constexpr const char* kRejectFunction = "window.__codexSessionDeleteReject";

// The page the session is attached to.
struct PageInfo {
    std::string target_id;
    std::string websocket_url;
    std::string url;  // the page address as the target list gave it
    std::uint16_t debug_port = 0;
    std::uint16_t helper_port = 0;
};

// One accepted `Runtime.bindingCalled` event. Only calls of the binding above,
// made from a default execution context of the page's main frame whose origin
// is the app's own, are ever handed over; everything else is dropped before.
struct BindingCall {
    std::string payload;                    // the page's text, unparsed (JSON of {id, path, payload})
    std::int64_t execution_context_id = 0;  // the context that made the call
    std::string origin;                     // that context's origin
};

// The way back into the page, valid for the life of one session. Safe to call
// from any task, also while the session reads; writes are sent one at a time.
class PageChannel {
public:
    virtual ~PageChannel() = default;
    // Sends `Runtime.evaluate` of the expression (no promise awaited) with an
    // id from the process-wide command counter and returns once it is sent;
    // the page's reply is not awaited. Fails with "failed to send CDP command
    // Runtime.evaluate id {}" over the cause, or "CDP session closed" once the
    // session has ended.
    virtual Task<Status> evaluate(std::string expression) = 0;
    // The same under a command id the caller has drawn from that counter
    // (next_cdp_command_id), so its own events can name the command. A page
    // that numbers nothing (a test's) may ignore the id.
    virtual Task<Status> evaluate_as(std::uint64_t id, std::string expression) {
        (void)id;
        return evaluate(std::move(expression));
    }
    // Whether the session has ended (the page went away, a newer injection
    // replaced it, or the launcher stopped it).
    virtual bool closed() const = 0;
};

// Implemented by the page bridge: one object per injected page session.
class BridgeSession {
public:
    virtual ~BridgeSession() = default;
    // Called for every accepted binding call, one at a time and in arrival
    // order; the session reads nothing further until it returns, so work that
    // may take long is started here and answered later through the channel.
    // An error means an answer could not be sent: it ends the session.
    virtual Task<Status> on_binding_call(BindingCall call, std::shared_ptr<PageChannel> page) = 0;
    // Called when the session was told to stop, before its websocket is
    // closed: the calls still in flight are answered, those that take longer
    // than `limit` with a rejection, so the page is left with no call unsettled.
    virtual Task<void> settle(std::chrono::milliseconds limit) = 0;
    // Called once when the session ends, with a short English reason ("stopped",
    // "websocket closed", "failed to read CDP websocket message", ...). The
    // channel is closed by then. Must not block.
    virtual void on_session_end(std::string reason) = 0;
};

// Makes the bridge session of a newly injected page. Called by the injection
// once per page session, before the first command is sent on it.
using BridgeSessionFactory = std::function<std::shared_ptr<BridgeSession>(const PageInfo& page)>;

}  // namespace vv::devtools
