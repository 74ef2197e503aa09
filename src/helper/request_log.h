#pragma once
// The small additions to the helper's outcome events: the request summary
// (the model of the JSON body), cut texts, token fields, and the logger that
// writes method, path, status and address first.
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_text.h"
#include "helper/telemetry_port.h"

namespace vv::helper {

inline constexpr const char* kTruncationMarker = "…（已截断）";

// The first `max` characters followed by the marker when the text is longer.
std::string text_truncate_with_marker(std::string_view text, std::size_t max);
// The bytes as text (invalid UTF-8 replaced), trimmed, cut to 1000 characters.
std::string text_truncate_chars(std::string_view bytes);
// What the helper itself reads of a model request's body: its top-level
// members named in kRequestContextMembers (helper/proxy_port.h), as a parse
// would give them; null when the body is not a JSON object. Only those
// members are parsed, from the spans the checking scan of the body found
// (json::object_members): the conversation and any other member are kept
// nowhere, so a body of many members costs no value of its own. A member
// whose text is larger than any such setting is left out, and "tools" is a
// summary of the tools a converted answer names its calls by (the custom
// and namespaced ones, and those a Chat relay knows by another name), so a
// request's context stays small whatever its body holds.
Json helper_request_context(std::string_view body, const json::ObjectMembers& members);
// The same from the body alone, scanned here (tests; the helper has the members).
Json helper_request_context(std::string_view body);
// {"model": trimmed model cut to 120 characters} or null, from the body (for
// tests: the program has the context already) or from its context.
Json helper_request_summary_for_tests(std::string_view body);
Json helper_request_summary_from(const Json& context);
// Adds the source's members to the target (both objects): an existing key
// keeps its place and takes the new value, a new key is appended.
void json_object_merge(Json& target, const Json& source);
inline void log_fields_to_json(Json& target, const Json& source) { json_object_merge(target, source); }
// Token fields (when the usage is known) followed by the summary.
Json helper_request_log(const Json& summary, const std::optional<UsageCounts>& usage);
// The trimmed `error.message` text of an error value, "" when there is none.
std::string json_error_message(const Json& error);
// ASCII letters, digits, "-", "." and "_" stay; anything else becomes "_".
std::string helper_sanitize_renderer_event(std::string_view text);

// Logs {method, path, status, remote_addr, ...extra} under the event name.
void helper_outcome_log(std::string_view event, std::string_view method, std::string_view path,
                        std::string_view status, const std::optional<std::string>& remote_addr,
                        const Json& extra = Json::object(),
                        std::source_location where = std::source_location::current());

}  // namespace vv::helper
