#pragma once
// The structured event log: one text line per event in vandrel-vivaze.log,
//   "<local time> pid=<pid> <event> [<file>:<line>] k=v k=v"
// rotated at 8 MiB with three older files. Logging never changes a caller's
// course: failures are returned for tests and otherwise ignored.
#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"

namespace vv::support {

inline constexpr std::uint64_t kEventLogLimit = 8388608;
inline constexpr unsigned kEventLogKeep = 3;

// Appends one event to the data directory's log. `fields` is a JSON object
// whose keys keep the caller's order.
Status log_event(std::string_view event, const Json& fields = Json::object(),
                 std::source_location where = std::source_location::current());
// The same, to an explicit log file (tests, tools).
Status log_event_to(const std::filesystem::path& log_path, std::string_view event, const Json& fields,
                    std::source_location where = std::source_location::current());

Status event_log_rotate(const std::filesystem::path& path, std::uint64_t limit, unsigned keep);

std::string event_log_escape_text(std::string_view text);
std::string event_log_render_value(const Json& value);
// The whole line without its line feed.
std::string event_log_format_line(std::string_view time, std::uint32_t pid, std::string_view event,
                                  std::string_view file, std::uint32_t line, const Json& fields);

}  // namespace vv::support
