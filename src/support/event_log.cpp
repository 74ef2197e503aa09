#include "support/event_log.h"
#include "support/secret_mask.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/text.h"
#include "common/time.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "support/paths.h"

namespace vv::support {

namespace fs = std::filesystem;

namespace {

// The escape that stands for the character, written into `room`; empty when
// the character stands for itself.
using EscapeRoom = std::array<char, 16>;
std::string_view escape_of(char32_t cp, EscapeRoom& room) {
    switch (cp) {
        case U'\t': return "\\t";
        case U'\n': return "\\n";
        case U'\r': return "\\r";
        default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        auto end = fmt::format_to_n(room.data(), room.size(), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp)).out;
        return {room.data(), static_cast<std::size_t>(end - room.data())};
    }
    return {};
}

void escape_char(std::string& out, char32_t cp) {
    EscapeRoom room;
    if (auto escape = escape_of(cp, room); !escape.empty()) {
        out += escape;
        return;
    }
    text::append_utf8(out, cp);
}

void render_entries(std::string& out, const Json& object);

void render_value(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: out += "-"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: out += v.dump(); break;
        case Json::value_t::string: out += event_log_escape_text(v.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            out += "[";
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                render_value(out, e);
            }
            out += "]";
            break;
        }
        case Json::value_t::object: render_entries(out, v); break;
        default: out += v.dump(-1, ' ', false, Json::error_handler_t::replace); break;
    }
}

void render_entries(std::string& out, const Json& object) {
    bool first = true;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!first) out += " ";
        first = false;
        out += event_log_escape_text(it.key());
        out += "=";
        if (it.key() == "session_title") {
            try {
                out += it.value().dump();
            } catch (const std::exception&) {
                out += "\"\"";
            }
        } else {
            render_value(out, it.value());
        }
    }
}

}  // namespace

std::string event_log_escape_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) escape_char(out, text::decode_utf8(s, i));
    return out;
}

std::string event_log_render_value(const Json& value) {
    std::string out;
    render_value(out, value);
    return out;
}

std::string event_log_format_line(std::string_view time, std::uint32_t pid, std::string_view event,
                                  std::string_view file, std::uint32_t line, const Json& fields) {
    return fmt::format("{} pid={} {} [{}:{}] {}", time, pid, event_log_escape_text(event), file, line,
                       event_log_render_value(fields));
}

Status event_log_rotate(const fs::path& path, std::uint64_t limit, unsigned keep) {
    auto size = platform::file_size(path);
    if (!size) {
        if (limit != 0) return {};
    } else if (*size < limit) {
        return {};
    }
    if (!platform::file_size(path)) return {};
    unsigned k = keep < 1 ? 1 : keep;
    std::string base = path.native();
    (void)platform::remove_file(fmt::format("{}.{}", base, k));
    for (unsigned n = k - 1; n >= 1; --n) {
        fs::path from = fmt::format("{}.{}", base, n);
        if (platform::exists(from)) (void)platform::rename_path(from, fmt::format("{}.{}", base, n + 1));
    }
    return platform::rename_path(path, fmt::format("{}.1", base));
}

namespace {

// How long lines go to the open file without asking whether the path still
// names it: after another process rotates the log, this process's lines of
// that second go on to the rotated file, which keeps them.
constexpr std::chrono::milliseconds kEventLogRecheck{1000};

// The log file this process appends to, kept open between lines. Whether the
// path still names the open file (rotated by this or another process,
// replaced or removed) is asked at the rotation check only: when the file has
// reached the limit by what this process knows of it (its size when last
// looked at, plus the lines written since), or when kEventLogRecheck has
// passed on the log's clock since the last look. Until then a line goes to
// the file that is open: after a rotation elsewhere that is the rotated file,
// which keeps it.
struct OpenLog {
    fs::path path;
    platform::AppendFile file;
    platform::FileIdentity identity;
    std::uint64_t size = 0;
    timefmt::SystemTime looked_at{};
};

// The data folder's log path, resolved again only when the variable it
// follows changes: the data folder lies in the profile folder, which HOME
// names (the passwd entry when HOME is unset, which does not change).
struct LogPath {
    bool resolved = false;
    platform::EnvValue home;
    Result<fs::path> path = fs::path();
};

// What the lines of this process share; appends and rotations of this
// process are serialised by the mutex so that a rotation never races an
// append of another thread (other processes rely on O_APPEND). Process-wide,
// since every area logs through the free functions above, and never
// destroyed: a thread of the blocking pool that outlives the runtime's
// shutdown may still log while the process exits. Recursive, since a thread
// that an exception nobody catches stopped inside an append (which ends the
// process without unwinding) still writes its panic line.
struct LogState {
    std::recursive_mutex mutex;
    OpenLog open;
    LogPath data_path;
};
LogState& log_state() {
    union Forever {
        LogState state;
        Forever() : state() {}
        ~Forever() {}
    };
    static Forever forever;
    return forever.state;
}

Result<fs::path> data_log_path(LogPath& cache) {
    platform::EnvValue home = platform::env_read("HOME");
    if (!cache.resolved || home.state != cache.home.state || home.value != cache.home.value) {
        cache.path = event_log_path();
        cache.home = std::move(home);
        cache.resolved = true;
    }
    return cache.path;
}

// Closes the open file when the path may name another one by now, or the
// file has reached the limit; the next open rotates it first.
void look_at_open_file(OpenLog& open, const fs::path& log_path, timefmt::SystemTime now) {
    if (open.path != log_path) {
        open.file.close();
        return;
    }
    // The clock may also have been set back.
    const bool due = open.size >= kEventLogLimit || now - open.looked_at >= kEventLogRecheck ||
                     open.looked_at - now >= kEventLogRecheck;
    if (!due) return;
    const platform::FileIdentity on_disk = platform::file_identity(log_path);
    const bool same = on_disk.present && on_disk.device == open.identity.device && on_disk.inode == open.identity.inode;
    if (!same || on_disk.size >= kEventLogLimit) {
        open.file.close();
        return;
    }
    open.size = on_disk.size;
    open.looked_at = now;
}

Status append_line(OpenLog& open, const fs::path& log_path, std::string_view line, timefmt::SystemTime now) {
    if (open.file.is_open()) look_at_open_file(open, log_path, now);
    if (!open.file.is_open()) {
        if (auto parent = log_path.parent_path(); !parent.empty()) {
            if (auto st = data_folder_create(parent); !st) return st;
        }
        (void)event_log_rotate(log_path, kEventLogLimit, kEventLogKeep);
        // The log holds thread titles, relay names and client addresses: user only.
        auto file = platform::AppendFile::open(log_path, platform::FileAccess::UserOnly);
        if (!file) return std::unexpected(std::move(file.error()));
        open.path = log_path;
        open.identity = file->identity();
        open.size = open.identity.size;
        open.looked_at = now;
        open.file = std::move(*file);
    }
    auto st = open.file.append(line);
    if (!st) {
        open.file.close();
        return st;
    }
    open.size += line.size();
    return st;
}

// The event's line, line feed included.
std::string event_line(timefmt::SystemTime now, std::string_view event, const Json& fields, std::source_location where) {
    const Json* shown = &fields;
    Json replaced;
    if (fields.is_null()) {
        replaced = Json::object();
        shown = &replaced;
    } else if (!fields.is_object()) {
        replaced = Json{{"serialization_error", "fields are not a JSON object"}};
        shown = &replaced;
    }
    std::string line = event_log_format_line(timefmt::format_log_local(now), platform::process_id(), event,
                                             where.file_name(), where.line(), *shown);
    // Fields often carry upstream texts; a key echoed in one never reaches the log.
    if (has_secret_like(line)) line = mask_secrets(line);
    line.push_back('\n');
    return line;
}

}  // namespace

Status log_event_to(const fs::path& log_path, std::string_view event, const Json& fields, std::source_location where) {
    const timefmt::SystemTime now = timefmt::now();
    const std::string line = event_line(now, event, fields, where);
    LogState& state = log_state();
    std::lock_guard lock(state.mutex);
    return append_line(state.open, log_path, line, now);
}

Status log_event(std::string_view event, const Json& fields, std::source_location where) {
    const timefmt::SystemTime now = timefmt::now();
    const std::string line = event_line(now, event, fields, where);
    LogState& state = log_state();
    std::lock_guard lock(state.mutex);
    auto path = data_log_path(state.data_path);
    if (!path) return std::unexpected(path.error());
    return append_line(state.open, *path, line, now);
}

namespace {

// A line built in place: what does not fit is cut at a whole character, and
// the line feed always fits.
class FixedLine {
public:
    void append(std::string_view bytes) {
        const std::size_t n = std::min(bytes.size(), room());
        std::memcpy(data_.data() + size_, bytes.data(), n);
        size_ += n;
    }
    // At most `limit` bytes of the text as event_log_escape_text writes it.
    void append_escaped(std::string_view s, std::size_t limit) {
        std::size_t budget = std::min(limit, room());
        for (std::size_t i = 0; i < s.size();) {
            const std::size_t start = i;
            const char32_t cp = text::decode_utf8(s, i);
            EscapeRoom escape_room;
            std::string_view piece = escape_of(cp, escape_room);
            // What starts no character is written as U+FFFD, as append_utf8 writes it.
            if (piece.empty()) piece = cp == 0xFFFD ? std::string_view("\xEF\xBF\xBD") : s.substr(start, i - start);
            if (piece.size() > budget) return;
            append(piece);
            budget -= piece.size();
        }
    }
    std::string_view text() const { return {data_.data(), size_}; }
    std::string_view finish() {
        data_[size_++] = '\n';
        return text();
    }

private:
    std::size_t room() const { return data_.size() - 1 - size_; }

    std::array<char, 4096> data_{};
    std::size_t size_ = 0;
};

template <class Number>
void append_number(FixedLine& line, Number n) {
    std::array<char, 24> digits;
    auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
    line.append({digits.data(), static_cast<std::size_t>(end - digits.data())});
}

// timefmt::format_log_local's text, built in place.
void append_log_time(FixedLine& line, timefmt::SystemTime t) {
    const auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ms_total / 1000;
    auto ms = static_cast<int>(ms_total % 1000);
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    const platform::CalendarTime c = platform::local_calendar(secs).value_or(platform::CalendarTime{});
    const long offset = platform::local_utc_offset(secs).value_or(0);
    const long a = offset < 0 ? -offset : offset;
    std::array<char, 48> text;
    auto end = fmt::format_to_n(text.data(), text.size(), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}{:02}:{:02}",
                                c.year, c.month, c.day, c.hour, c.minute, c.second, ms, offset < 0 ? '-' : '+',
                                a / 3600, (a % 3600) / 60)
                   .out;
    line.append({text.data(), static_cast<std::size_t>(end - text.data())});
}

// The line of event_log_format_line, values masked when asked.
void compose_text_event(FixedLine& line, timefmt::SystemTime now, std::string_view event,
                        std::initializer_list<TextField> fields, std::source_location where, bool mask_values) {
    append_log_time(line, now);
    line.append(" pid=");
    append_number(line, platform::process_id());
    line.append(" ");
    line.append_escaped(event, kUnallocatedValueLimit);
    line.append(" [");
    line.append(where.file_name());
    line.append(":");
    append_number(line, where.line());
    line.append("] ");
    bool first = true;
    for (const TextField& field : fields) {
        if (!first) line.append(" ");
        first = false;
        line.append_escaped(field.key, kUnallocatedValueLimit);
        line.append("=");
        line.append_escaped(mask_values ? kSecretMask : field.value, kUnallocatedValueLimit);
    }
}

}  // namespace

void log_text_event_unallocated(std::string_view event, std::initializer_list<TextField> fields,
                                std::source_location where) noexcept {
    const timefmt::SystemTime now = timefmt::now();
    FixedLine line;
    compose_text_event(line, now, event, fields, where, false);
    bool secret = true;
    try {
        // Allocates only once it has found something to mask.
        secret = has_secret_like(line.text());
    } catch (...) {
    }
    if (secret) {
        line = FixedLine();
        compose_text_event(line, now, event, fields, where, true);
    }
    const std::string_view finished = line.finish();
    try {
        LogState& state = log_state();
        std::lock_guard lock(state.mutex);
        OpenLog& open = state.open;
        if (open.file.is_open()) {
            if (open.file.append(finished)) open.size += finished.size();
        } else if (!open.path.empty()) {
            if (auto file = platform::AppendFile::open(open.path, platform::FileAccess::UserOnly))
                (void)file->append(finished);
        }
    } catch (...) {
        // Only a failure allocates (its error); the line is lost with it.
    }
}

}  // namespace vv::support
