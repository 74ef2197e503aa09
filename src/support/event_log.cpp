#include "support/event_log.h"
#include "support/secret_mask.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "common/text.h"
#include "common/time.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/paths.h"

namespace vv::support {

namespace fs = std::filesystem;

namespace {

void escape_char(std::string& out, char32_t cp) {
    switch (cp) {
        case U'\t': out += "\\t"; return;
        case U'\n': out += "\\n"; return;
        case U'\r': out += "\\r"; return;
        default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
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
// shutdown may still log while the process exits.
struct LogState {
    std::mutex mutex;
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

}  // namespace vv::support
