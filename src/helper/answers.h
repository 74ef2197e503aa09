#pragma once
// The bytes of every answer the helper writes. One request per connection, so
// every head says "Connection: close" and no answer uses chunked coding.
//
// Cross-origin headers: the helper never answers with a wildcard origin. A
// request from an allowed origin (the Codex app's own page, or a loopback page
// of this helper) gets that origin echoed with "Vary: Origin"; requests from
// other origins are refused before they reach a route, and requests without an
// Origin (the Codex and Claude clients) need no origin line at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace vv::helper {

// "200 OK", "400 Bad Request", … for the nine common codes, "{} Upstream" otherwise.
std::string http_status_line(std::uint16_t code);

// The cross-origin lines for an answer to a request from `origin` (none for a
// request without an allowed origin).
std::string cors_lines(const std::optional<std::string>& origin);

// `extra_lines` (each ending in CR LF) stand after the cross-origin lines.
std::string complete_head(std::string_view status, std::string_view content_type, std::size_t body_length,
                          const std::optional<std::string>& origin, std::string_view extra_lines = {});
std::string stream_head(std::string_view status, std::string_view content_type,
                        const std::optional<std::string>& origin);
std::string preflight_answer(const std::optional<std::string>& origin);

inline constexpr std::string_view kForbiddenAnswer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kMethodNotAllowedAnswer =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The answers of the local-only Claude paths: "application/json", no cross-origin lines.
std::string claude_no_store_answer(std::string_view status, std::string_view json);
std::string claude_plain_200_answer(std::string_view json);
std::string claude_plain_502_answer(std::string_view json);
inline constexpr std::string_view kMessagesFailureBody =
    R"({"type":"error","error":{"type":"api_error","message":"Local model route unavailable. Reopen Claude from VerorirOveruz."}})";

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kEventStreamType = "text/event-stream; charset=utf-8";

// Compact JSON, members in insertion order, invalid UTF-8 replaced.
std::string helper_write_json_body(const Json& value);

}  // namespace vv::helper
