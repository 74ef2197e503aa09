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

// What the first bytes of an answer show it to be, as the clients' readers
// would take it: a JSON answer starts with "{", an event stream with a field
// ("data:", "event:") or a comment (":"), after blank bytes and a byte-order
// mark. `Unsure` while the bytes so far could still be either (all blank, or
// the start of a field name); `Other` when they are neither, and then the
// content type decides.
enum class AnswerForm { Unsure, Whole, Events, Other };
AnswerForm answer_form(std::string_view first, bool at_end);
// How many leading bytes are read to tell the form: past them the answer is
// taken as `Other` (no relay sends that much whitespace before its answer).
inline constexpr std::size_t kAnswerFormBytes = 64u << 10;

// The Responses events of a whole answer: `response.created`, each output
// item added and done, then the event of the answer's status
// (`response.completed`, `response.incomplete` or `response.failed`). A
// relay's error object ({"error":{...}}) becomes `response.failed` with the
// relay's message; a body that is neither fails with an excerpt of it.
std::string response_events_from_whole(std::string_view body);

// The response of the last terminal Responses event of an event stream
// (completed, incomplete or failed); an error when the stream holds none.
Result<Json> response_from_events(std::string_view events);

// A Chat Completions event stream collected into one `chat.completion`,
// read by the stream translation itself (its chunk reader, framing and
// tool-call rules) and written back from the answer it builds: the first
// choice's text, reasoning and tool calls, its finish reason, the answer's
// id, model and usage as the relay sent them. A stream the translation cannot
// take whole (an error chunk, a chunk it cannot read, no end) is an error
// with the reason, never an answer with parts missing.
Result<Json> chat_completion_from_events(std::string_view events);

}  // namespace vv::proxy
