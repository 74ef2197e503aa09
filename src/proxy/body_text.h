#pragma once
// A JSON request body that is only forwarded, read and changed as text: a
// relay of the client's own protocol gets the client's bytes (the model
// replaced in place when a route or channel changes it), so that a large body
// is never held as a tree. What the forwarding needs of it (stream, model,
// conversation, a compaction trigger among the input items) is read by a scan.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "helper/proxy_port.h"

namespace vv::proxy {

// The members of a request that name its conversation, in the order they
// are asked: the Responses API's own, then the prompt cache key, where the
// Codex CLI sends its conversation id.
inline constexpr std::string_view kConversationKeys[] = {"conversation", "conversation_id", "previous_response_id",
                                                         "prompt_cache_key"};

struct BodyFacts {
    bool stream = false;  // "stream": true
    std::string model;    // the string "model", "" when there is none
    // Where the top-level "model" values lie in the text.
    std::vector<std::pair<std::size_t, std::size_t>> model_spans;
    // The first non-blank string of kConversationKeys.
    std::optional<std::string> conversation;
    // An "input" item whose "type" is "compaction_trigger".
    bool compaction = false;
};

// The facts of a body that is one JSON object (checked whole first, unless the
// helper has and gives its members); none when it must be read as a tree after all: not JSON (the
// tree's parse names the reason), not an object, or top-level keys that are
// escaped or repeated (written anew from a tree, a relay sees each key once).
std::optional<BodyFacts> body_text_facts(const helper::SharedBody& body);

// Whether the text of a JSON object (known to be valid) asks for a
// compaction by its input: its "input" is an array holding an object item
// whose "type" is the string "compaction_trigger". Members are read as a tree
// reads them: keys decoded, the last of a repeated key counts. The facts
// above follow the same rule; this serves a body read as a tree.
bool body_text_compaction(std::string_view text);

// The text with every top-level "model" value replaced by `model` (or, without
// one, the member added first).
std::string body_text_with_model(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& spans,
                                 const std::string& model);

// The compact text of a tree written into room for about `hint` bytes taken
// at once: a large body written by doubling would hold its old and new copy
// together. Room not written to is never resident.
std::string json_dump_with_room(const Json& tree, std::size_t hint);

}  // namespace vv::proxy
