#include "threads/rollout_backup.h"

#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json_reader.h"
#include "platform/durable_file.h"
#include "support/atomic_write.h"
#include "threads/rollout_lines.h"
#include "threads/storage.h"

namespace vv::threads {

std::optional<fs::path> rollout_file_of(const fs::path& codex_home, const fs::path& path) {
    if (path.empty() || !rollout_path_within_sessions(codex_home, path)) return std::nullopt;
    std::error_code ec;
    fs::path abs = path.is_absolute() ? path : codex_home / path;
    fs::path file = platform::is_symlink(abs) ? fs::canonical(abs, ec) : abs;
    if (ec || !platform::is_regular_file(file)) return std::nullopt;
    return file;
}

bool rollout_outside_sessions(const fs::path& codex_home, const fs::path& path) {
    if (path.empty()) return false;
    const fs::path abs = path.is_absolute() ? path : codex_home / path;
    return platform::is_regular_file(abs) && !rollout_file_of(codex_home, path);
}

Result<Json> save_rollout(const fs::path& backups_dir, RolloutInBackup& r) {
    r.identity = platform::file_identity(r.file);
    auto mt = platform::file_mode_time(r.file);
    if (!r.identity.present || !mt) return fail(fmt::format("failed to read {}", platform::display(r.file)));
    r.mode_time = *mt;
    const fs::path saved = backups_dir / r.saved_name;
    const fs::path temp = support::atomic_temp_path(saved);
    if (auto st = platform::copy_to_new_file(r.file, temp, platform::FileAccess::UserOnly); !st) return fail(st.error());
    if (!(platform::file_identity(r.file) == r.identity)) {
        (void)platform::remove_file(temp);
        return fail("rollout file changed while it was backed up");
    }
    if (auto st = platform::replace_file(temp, saved); !st) {
        (void)platform::remove_file(temp);
        return fail(st.error());
    }
    Json e = Json::object();
    e["path"] = r.path;
    if (fs::path(r.path) != r.file) e["file"] = platform::display(r.file);
    e["saved"] = r.saved_name;
    e["size"] = r.identity.size;
    e["mode"] = r.mode_time.mode;
    e["mtime_ns"] = r.mode_time.mtime_ns;
    return e;
}

bool rollouts_changed_since_backup(const std::vector<RolloutInBackup>& files, Look look) {
    std::vector<fs::path> present;
    for (const auto& f : files) {
        const platform::FileIdentity now = platform::file_identity(f.file);
        if (!now.present) continue;
        if (!(now == f.identity)) return true;
        present.push_back(f.file);
    }
    if (present.empty() || look == Look::IdentityOnly) return false;
    const auto busy = platform::files_open_for_writing_by_others(present);
    for (const auto& f : files)
        if (auto id = platform::file_id(f.file); id && busy.contains(*id)) return true;
    return false;
}

Result<std::optional<SavedRollout>> saved_rollout_of(const fs::path& codex_home, const fs::path& backups_dir,
                                                     const Json& entry) {
    const std::string* path = json::string_member(entry, "path");
    if (!path) return std::optional<SavedRollout>();
    SavedRollout s;
    s.path = *path;
    s.target = *path;
    if (const std::string* file = json::string_member(entry, "file")) s.target = *file;
    if (!rollout_path_within_sessions(codex_home, s.target))
        return fail(fmt::format("unexpected backup file path: {}", s.target.string()));
    if (const std::string* saved = json::string_member(entry, "saved")) {
        const fs::path name(*saved);
        if (name.empty() || name.has_parent_path() || name == "." || name == "..")
            return fail(fmt::format("unexpected backup file: {}", *saved));
        s.copy = backups_dir / name;
        const Json* mode = json::member(entry, "mode");
        const Json* mtime = json::member(entry, "mtime_ns");
        if (mode && mode->is_number_unsigned() && mtime && mtime->is_number_integer())
            s.mode_time = platform::FileModeTime{mode->get<std::uint32_t>() & 07777u, mtime->get<std::int64_t>()};
        return std::optional<SavedRollout>(std::move(s));
    }
    const std::string* b64 = json::string_member(entry, "content_b64");
    if (!b64) return std::optional<SavedRollout>();
    auto bytes = crypto::base64_decode(*b64);
    if (!bytes) return fail(bytes.error());
    s.inline_bytes = std::move(*bytes);
    return std::optional<SavedRollout>(std::move(s));
}

Result<bool> saved_rollout_in_place(const SavedRollout& s) {
    if (s.inline_bytes) {
        auto current = platform::read_file(s.target);
        return current && *current == *s.inline_bytes;
    }
    if (!platform::is_regular_file(s.copy)) return platform::is_regular_file(s.target);
    return platform::same_file_content(s.copy, s.target);
}

Status put_back_rollout(const SavedRollout& s) {
    if (auto st = platform::create_directories(s.target.parent_path()); !st) return st;
    if (s.inline_bytes) return support::write_new_file_atomically(s.target, *s.inline_bytes);
    const fs::path temp = support::atomic_temp_path(s.target);
    auto drop = [&](Error e) {
        (void)platform::remove_file(temp);
        return fail(std::move(e));
    };
    if (auto st = platform::copy_to_new_file(s.copy, temp, platform::FileAccess::Normal); !st) return fail(st.error());
    if (s.mode_time)
        if (auto st = platform::set_file_mode_time(temp, *s.mode_time); !st) return drop(st.error());
    if (auto st = platform::rename_no_replace(temp, s.target); !st) return drop(st.error());
    return {};
}

namespace {

// Calls `each` with every line of the saved bytes (content and line end).
Status each_saved_line(const SavedRollout& s, const std::function<Status(std::string_view, std::string_view)>& each) {
    if (s.inline_bytes) {
        std::string_view rest = *s.inline_bytes;
        while (!rest.empty()) {
            const auto lf = rest.find('\n');
            std::string_view line = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf);
            std::string_view ending = lf == std::string_view::npos ? "" : "\n";
            if (!ending.empty() && line.ends_with('\r')) {
                line.remove_suffix(1);
                ending = "\r\n";
            }
            if (auto st = each(line, ending); !st) return st;
            rest.remove_prefix(line.size() + ending.size());
        }
        return {};
    }
    auto reader = LineReader::open(s.copy);
    if (!reader) return fail(reader.error());
    std::string line;
    for (;;) {
        auto more = reader->next(line);
        if (!more) return fail(more.error());
        if (!*more) return {};
        if (auto st = each(line, reader->ending()); !st) return st;
    }
}

}  // namespace

Status merge_back_rollout(const SavedRollout& s) {
    const platform::FileIdentity before = platform::file_identity(s.target);
    if (!before.present) return fail(fmt::format("failed to read {}", platform::display(s.target)));
    const fs::path temp = support::atomic_temp_path(s.target);
    auto out = platform::DurableFile::create(temp, platform::FileAccess::Normal);
    if (!out) return fail(out.error());
    auto drop = [&](Error e) {
        (void)platform::remove_file(temp);
        return fail(std::move(e));
    };
    // A hash per saved line keeps the memory to a few bytes a line however
    // long the conversation is.
    std::unordered_set<std::size_t> saved;
    bool ended = true;
    auto st = each_saved_line(s, [&](std::string_view line, std::string_view ending) -> Status {
        saved.insert(std::hash<std::string_view>{}(line));
        ended = !ending.empty();
        return out->write(std::string(line) + std::string(ending));
    });
    if (!st) return drop(st.error());
    auto theirs = LineReader::open(s.target);
    if (!theirs) return drop(theirs.error());
    std::string line;
    for (;;) {
        auto more = theirs->next(line);
        if (!more) return drop(more.error());
        if (!*more) break;
        if (saved.contains(std::hash<std::string_view>{}(line))) continue;
        std::string piece = ended ? "" : "\n";
        piece += line;
        piece += theirs->ending().empty() ? std::string_view("\n") : theirs->ending();
        ended = true;
        if (auto w = out->write(piece); !w) return drop(w.error());
    }
    if (auto f = out->finish(); !f) return drop(f.error());
    if (!(platform::file_identity(s.target) == before))
        return drop(Error(fmt::format("rollout file changed while it was merged: {}", platform::display(s.target))));
    if (auto r = platform::replace_file(temp, s.target); !r) return drop(r.error());
    return {};
}

void drop_saved_copy(const SavedRollout& s) {
    if (!s.copy.empty()) (void)platform::remove_file(s.copy);
}

}  // namespace vv::threads
