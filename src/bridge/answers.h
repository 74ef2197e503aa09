#pragma once
// The answers a page gets for its bridge calls: an expression evaluated in
// the page that settles the call's promise, with its start and outcome
// events in the log.
#include <memory>
#include <string>

#include "async/task.h"
#include "common/error.h"
#include "common/json.h"
#include "devtools/bridge_session.h"

namespace vv::bridge {

// A JSON value as text that is safe inside a script: compact JSON whose
// U+2028 and U+2029 and markup openers ("</", "<!--") are escaped. Fails only
// for a text that is not UTF-8.
Result<std::string> json_for_script(const Json& value);

// "window.__codexSessionDeleteResolve(<id>, <result>)".
Result<std::string> bridge_resolve_expression(const std::string& request_id, const Json& result);
// "window.__codexSessionDeleteReject(<id>, <message>)"; bytes that are not
// UTF-8 in the message become U+FFFD, so a rejection always encodes.
std::string bridge_reject_expression(const std::string& request_id, const std::string& message);

// The text of the answer's status member, "" when there is none.
std::string result_status(const Json& result);

// Evaluates the resolve function in the page. A result that cannot be
// encoded is answered as a rejection instead, so the call still settles.
async::Task<Status> bridge_resolve(std::shared_ptr<devtools::PageChannel> page, std::string request_id, Json result);
async::Task<Status> bridge_reject(std::shared_ptr<devtools::PageChannel> page, std::string request_id,
                                  std::string message);

}  // namespace vv::bridge
