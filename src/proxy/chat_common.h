#pragma once
// Pieces shared by the whole-answer and the stream conversion.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "proxy/chat_json.h"

namespace vv::proxy::chat_detail {

using json::member;
using json::string_member;
std::string dump_compact(const Json& v);

// A short random hexadecimal tag that keeps generated item and call ids of
// one answer apart from those of every other answer.
std::string id_tag();

// The Responses form of a Chat usage object, or null when `chat_usage` is
// none: input, output and total tokens with their cached and reasoning details.
Json responses_usage(const Json& chat_usage);

struct FinishStatus {
    const char* status;  // "completed" or "incomplete"
    Json incomplete_details;
};
FinishStatus finish_status(std::string_view finish_reason);

// The response object with an empty id, status "in_progress" and no output,
// which callers fill in place; it carries the request settings it
// echoes (model, tool choice, reasoning, sampling, text format, store).
// `request` may be null. Tools and instructions are not echoed: Codex asks for
// them to be left out of answers, and they are large.
Json response_skeleton(const Json* request, std::string_view model, std::int64_t created_at);

std::int64_t unix_seconds_now();

// The text of a Chat content value (a string, or parts with text).
std::string chat_content_text(const Json& content);

}  // namespace vv::proxy::chat_detail
