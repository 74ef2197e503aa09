#pragma once
// Translation between the Responses API that Codex speaks and the Chat
// Completions API of relays that speak nothing else: the request going up,
// whole answers and event streams coming back, and the two context-overflow
// helpers of the error answers. Everything here is pure computation on JSON
// values and bytes; no I/O, no locks.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "proxy/chat_stream.h"

namespace vv::proxy {

// A Responses request body turned into a Chat Completions request body.
// Messages keep their order; developer and system instructions become system
// messages; function and custom tool calls and their outputs become assistant
// tool calls and tool messages; function, custom and namespaced tools become
// Chat function tools; tools Chat cannot express (web search and the other
// hosted tools) are left out. Fails only when the body is not a JSON object
// or its `input` has an impossible type.
Result<Json> responses_to_chat_request(Json request);
// The same conversion from the text of a request that body_text_facts took,
// with its `model` replaced by `model` when there is one, to the compact text
// of the Chat request: the same bytes as the tree's, but the conversation is
// never held as a tree, only one item of it at a time.
Result<std::string> responses_to_chat_request_text(std::string_view body, const std::optional<std::string>& model);

// A whole Chat Completions answer as a Responses answer object.
Result<Json> chat_completion_to_response_object(const Json& answer);
// The same with the request's tools (custom and namespaced tool calls) and
// settings taken into account.
Result<Json> chat_completion_to_response_for_request(const Json& answer, const Json& request);

// For a client error answer whose `error.code` is "context_length_exceeded":
// the text of one `response.failed` event frame (response id
// "resp_context_overflow", status "failed", no output, the client error's
// `error` object). Otherwise none.
std::optional<std::string> emit_context_overflow_failed(const Json& client_error);
// Marks an error object whose message reports a context overflow with
// `code` "context_length_exceeded" and `type` "invalid_request_error".
void is_context_overflow_message(Json& error_object);

}  // namespace vv::proxy
