#pragma once
// What the client sees when an upstream fails: an upstream error status
// rebuilt as a Responses-style error answer, and a send that never got an
// answer turned into a message that names the provider and the cause.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "proxy/chat_json.h"

namespace vv::proxy {

// Texts copied out of an upstream body are cut to this many characters.
inline constexpr std::size_t kUpstreamTextLimit = 1024;

struct ParsedUpstreamError {
    std::string message;
    std::optional<std::string> type;
    std::optional<std::string> code;
    std::optional<std::string> param;
};

ParsedUpstreamError parse_upstream_error(std::uint16_t status, std::string_view content_type, std::string_view body);
// {"error":{"message","type" (or "upstream_error"),"code"?,"param"?}} with the
// context-overflow mark applied.
Json upstream_error_answer_from_parse(std::uint16_t status, std::string_view content_type, std::string_view body);
// The client error answer: the upstream's own error object where there is one,
// its message settled, context overflows marked, a relay's 502 explained.
Json upstream_error_to_client_error(std::uint16_t status, std::string_view content_type, std::string_view body);

// A send that got no response head. `connect` and `timeout` say whether a
// link of the failure's chain was a connection failure or an expired time limit.
struct SendFailure {
    Error error;
    bool connect = false;
    bool timeout = false;
    bool tls = false;
    // No descriptor was left for the connection: the cause is on this machine.
    bool descriptors_exhausted = false;
    // The header timeout ran out (its message says so).
    bool head_deadline = false;
};

// One of the texts for a failure with no answer.
std::string_view upstream_error_text(const SendFailure& failure);
// "供应商「name」请求上游失败：…" with the failure text and its cause (the
// HTTP client's own words, kept), or the text that blames the API proxy route.
std::string upstream_failure_message(std::string_view relay_name, std::string_view failure_text,
                                     bool route_unreachable, std::string_view cause = {},
                                     bool descriptors_exhausted = false);
// The cause of a failure as the user is shown it: the header timeout's own
// text, else the innermost text of the chain (libcurl's).
std::string upstream_failure_cause(const SendFailure& failure);
// The failure wrapped under the provider message; displayed plainly it shows
// only that message.
SendFailure upstream_request_error_context(SendFailure failure, std::string_view relay_name,
                                           std::string_view failure_text, bool route_unreachable);

// The first `max_chars` Unicode characters of UTF-8 text (invalid sequences
// already replaced).
std::string cut_chars(std::string_view text, std::size_t max_chars);

}  // namespace vv::proxy
