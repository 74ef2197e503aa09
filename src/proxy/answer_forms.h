#pragma once
// An upstream answer in the form the client asked for, when the relay chose
// the other one: a whole Responses answer to a stream request becomes its
// events, and an event stream to a request for a whole answer is collected
// into that answer. Pure computation on the whole body (these answers are
// read whole, up to a bound); no I/O.
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace vv::proxy {

// The Responses events of a whole answer: `response.created`, each output
// item added and done, then the event of the answer's status
// (`response.completed`, `response.incomplete` or `response.failed`). A
// relay's error object ({"error":{...}}) becomes `response.failed` with the
// relay's message; a body that is neither fails with an excerpt of it.
std::string response_events_from_whole(std::string_view body);

// The response of the last terminal Responses event of an event stream
// (completed, incomplete or failed); an error when the stream holds none.
Result<Json> response_from_events(std::string_view events);

// A Chat Completions event stream collected into one `chat.completion`:
// each choice's text, reasoning and tool calls joined in order, its finish
// reason, the answer's id, model and usage. An error chunk, or a stream with
// no chunk at all, is an error with the relay's message.
Result<Json> chat_completion_from_events(std::string_view events);

}  // namespace vv::proxy
