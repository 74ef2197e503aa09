#include "threads/rollout_backup.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json_reader.h"
#include "support/atomic_write.h"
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

bool rollouts_changed_since_backup(const std::vector<RolloutInBackup>& files) {
    if (files.empty()) return false;
    const auto busy = platform::files_open_for_writing_by_others();
    for (const auto& f : files) {
        const platform::FileIdentity now = platform::file_identity(f.file);
        if (!now.present) continue;
        if (!(now == f.identity) || busy.contains({now.device, now.inode})) return true;
    }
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

}  // namespace vv::threads
