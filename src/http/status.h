#pragma once
// HTTP status codes as messages show them: the code, a blank and the standard
// reason phrase ("502 Bad Gateway"), or "<unknown status code>" after a code
// that has none.
#include <string>
#include <string_view>

namespace vv::http {

// The reason phrase, empty when the code has none.
std::string_view status_reason(int code);
std::string status_text(int code);

}  // namespace vv::http
