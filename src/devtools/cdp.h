#pragma once
// One DevTools websocket connection of the client: opening it within its time
// limit, commands and their replies, and the treatment of every message that
// arrives. The socket is read by a reader of its own, so a wait that runs out
// of time leaves the connection intact: a late reply is parked for a later
// wait, and binding calls seen while a command waits are queued, not lost.
//
// The session also follows the page's execution contexts, and when it is told
// which binding calls to accept (those of the injected page's main frame with
// the app's own origin) it queues only those; any other binding call is
// dropped and logged.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.h"
#include "common/error.h"
#include "common/json.h"
#include "devtools/bridge_session.h"

namespace vv::devtools {

inline constexpr std::chrono::seconds kCdpConnectLimit{5};
inline constexpr std::chrono::seconds kCdpReplyLimit{5};
// The largest message accepted from a page; a larger one is a read error.
inline constexpr std::size_t kCdpMaxMessage = 32u << 20;

// The process-wide command id counter: 101, 102, ... (ids 1 to 5 stay free for
// the fixed first commands of a connection).
std::uint64_t next_cdp_command_id();

// {"expression", "awaitPromise", "allowUnsafeEvalBlockedByCSP": true}, in this order.
Json cdp_evaluate_params_with(std::string expression, bool await_promise);
inline Json cdp_evaluate_params(std::string expression) { return cdp_evaluate_params_with(std::move(expression), false); }
// "Runtime.evaluate raised an exception: {}" when result.exceptionDetails is there.
Result<Json> cdp_check_evaluate_result(Json reply);
// The compact command message {"id", "method", "params"}.
std::string cdp_command_text(std::uint64_t id, std::string_view method, const Json& params);

struct ExecutionContext {
    std::int64_t id = 0;
    std::string origin;
    std::string frame_id;
    bool is_default = false;
};

// Which binding calls the session keeps: those of `binding`, made from a
// default context of frame `main_frame_id` whose origin `origin_ok` accepts.
struct BindingGate {
    std::string binding = kBindingName;
    std::string main_frame_id;
    std::function<bool(std::string_view origin)> origin_ok;
};

class CdpSession {
public:
    struct Impl;
    explicit CdpSession(std::shared_ptr<Impl> impl);
    // Closes the TCP connection without a close message; whatever is queued or
    // parked is discarded.
    ~CdpSession();
    CdpSession(const CdpSession&) = delete;
    CdpSession& operator=(const CdpSession&) = delete;

    // Sends the command message and returns once it is written.
    // "failed to send CDP command {} id {}" over the cause.
    Task<Status> send_command(std::uint64_t id, std::string method, Json params);
    // Sends, then waits at most 5 s (from the completed send) for the reply
    // with that id; gives the whole reply message.
    Task<Result<Json>> send_command_await(std::uint64_t id, std::string method, Json params);
    // The wait itself, without a time limit.
    Task<Result<Json>> await_response(std::uint64_t id, std::string method);
    // The next message, parsed and absorbed (binding calls queued, contexts
    // followed): the message; none at the end of the stream; an error for a
    // read error ("failed to read CDP websocket message") or a text that is not
    // JSON ("failed to parse CDP message").
    Task<Result<std::optional<Json>>> read_message();
    // Sends a close message without a status code and closes the socket.
    Task<void> close();

    void set_binding_gate(BindingGate gate);
    // Accepted `Runtime.bindingCalled` messages, oldest first.
    std::deque<Json>& queued_binding_calls();
    const std::map<std::uint64_t, Json>& parked_replies_for_tests() const;
    const std::map<std::int64_t, ExecutionContext>& execution_contexts() const;
    // The way back into the page for a bridge session; closed once this
    // session is gone or has ended.
    std::shared_ptr<PageChannel> channel() const;

private:
    std::shared_ptr<Impl> impl_;
};

// Opens the websocket at `url` (ws:// only) within 5 s: "timed out connecting
// CDP websocket after 5s", or "failed to connect CDP websocket" over the cause.
Task<Result<std::unique_ptr<CdpSession>>> cdp_connect_websocket(std::string url);

// The binding call's payload text and context, or none when the message is not one.
std::optional<BindingCall> binding_call_of(const Json& message, const std::map<std::int64_t, ExecutionContext>& contexts);

}  // namespace vv::devtools
