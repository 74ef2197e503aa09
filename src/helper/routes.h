#pragma once
// The paths the helper serves and the body each may carry. Paths compare
// exactly and case-sensitively, without the query.
#include <cstdint>
#include <string_view>

namespace vv::helper {

// /responses, /v1/responses, /v1/v1/responses, /codex/v1/responses, each also with /compact.
bool is_responses_path(std::string_view path);
// /chat/completions under the same four prefixes.
bool is_chat_completions_path(std::string_view path);
// /models under the same four prefixes.
bool is_models_path(std::string_view path);
// /claude/mcp, /claude/connection, /v1/messages, /v1/messages/count_tokens.
bool is_claude_path(std::string_view path);

// The longest body the route of this request may carry: model requests and
// Claude messages the full 256 MiB, the small service endpoints far less.
std::uint64_t route_body_limit(std::string_view method, std::string_view path);

}  // namespace vv::helper
