#pragma once
// The structured event log: one text line per event in vandrel-vivaze.log,
//   "<local time> pid=<pid> <event> [<file>:<line>] k=v k=v"
// rotated at 8 MiB with three older files. Logging never changes a caller's
// course: failures are returned for tests and otherwise ignored.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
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

// A field whose value is a text, for log_text_event_unallocated.
struct TextField {
    std::string_view key;
    std::string_view value;
};
inline constexpr std::size_t kUnallocatedValueLimit = 1024;

// Appends one event whose fields are texts, rendered as log_event renders
// them, with nothing allocated from the heap: the report of a process whose
// memory has run out. The line goes to the file this process last appended its
// lines to (nothing is written while it has written none), without a rotation.
// Each value is cut, at a whole character, after kUnallocatedValueLimit bytes
// of its rendering; a line that looks as if it held a key has every value
// masked. Like every log write, it never changes the caller's course.
void log_text_event_unallocated(std::string_view event, std::initializer_list<TextField> fields,
                                std::source_location where = std::source_location::current()) noexcept;

Status event_log_rotate(const std::filesystem::path& path, std::uint64_t limit, unsigned keep);

std::string event_log_escape_text(std::string_view text);
std::string event_log_render_value(const Json& value);
// The whole line without its line feed.
std::string event_log_format_line(std::string_view time, std::uint32_t pid, std::string_view event,
                                  std::string_view file, std::uint32_t line, const Json& fields);

}  // namespace vv::support
