#pragma once
// One expression evaluated in one DevTools target over a connection of its
// own: connect (5 s), one `Runtime.evaluate` with id 1 (5 s for the reply), a
// thrown exception turned into an error, the connection dropped.
#include <string>

#include "async/task.h"
#include "common/error.h"
#include "devtools/cdp.h"

namespace vv::devtools {

// The whole reply message ({id: 1, result: {result: <remote object>}}).
Task<Result<Json>> cdp_evaluate_once(std::string websocket_url, std::string expression, bool await_promise);

// The same, with the value copied back (`returnByValue`): the reply's
// `result` member, whose `result.value` is the expression's JSON value. For
// callers that read what the page computed (the local-storage clean-up).
Task<Result<Json>> cdp_evaluate_value_once(std::string websocket_url, std::string expression);

}  // namespace vv::devtools
