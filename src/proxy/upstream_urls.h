#pragma once
// The request paths the helper accepts for the proxy routes, and the upstream
// endpoint URLs built from a relay's base URL, which relays publish in many
// forms (with or without a version segment, a trailing slash, the endpoint
// already appended, or a trailing "#" that asks for no "/v1").
#include <string>
#include <string_view>

namespace vv::proxy {

// Exact, case-sensitive matches after cutting the path at its first "?".
bool is_responses_path(std::string_view path);
bool is_chat_completions_path(std::string_view path);
bool is_models_path(std::string_view path);

// The path without its query, ending in "/responses/compact".
bool is_compact_responses_path(std::string_view path);

std::string build_responses_url(std::string_view base_url);
std::string build_chat_completions_url(std::string_view base_url);
std::string build_models_url(std::string_view base_url);

// The last path segment of the base (the whole base without a "/") begins
// with "v" and an ASCII digit.
bool upstream_url_has_version_suffix(std::string_view base_url);

// The URL with user information and query string masked, for log lines.
std::string redact_url_for_log(std::string_view url);

}  // namespace vv::proxy
