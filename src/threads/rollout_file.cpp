#include "threads/rollout_file.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/dir.h"
#include "threads/rollout_backup.h"
#include "platform/fs.h"

namespace vv::threads {

Result<FileStamp> file_stamp(const fs::path& path) {
    std::error_code ec;
    FileStamp s;
    s.size = fs::file_size(path, ec);
    if (ec) return fail(Error::os(ec).context(fmt::format("failed to read metadata of {}", path.string())));
    s.mtime = fs::last_write_time(path, ec);
    if (ec) return fail(Error::os(ec).context(fmt::format("failed to read metadata of {}", path.string())));
    return s;
}

bool is_rollout_file_name(std::string_view name) {
    return text::is_valid_utf8(name) && name.starts_with("rollout-") && name.ends_with(".jsonl");
}

namespace {

bool name_taken(std::string_view name, RolloutListing::Names names) {
    if (names == RolloutListing::Names::Rollout) return is_rollout_file_name(name);
    auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "jsonl";
}

Status collect(const fs::path& root, const fs::path& dir, const RolloutListing& listing, std::vector<fs::path>& out) {
    auto entries = platform::list_directory(dir);
    if (!entries) {
        if (listing.unlisted == RolloutListing::Unlisted::Skipped) return {};
        return fail(entries.error());
    }
    for (const auto& e : *entries) {
        if (e.kind == platform::EntryKind::Directory) {
            if (auto st = collect(root, e.path, listing, out); !st) return st;
        } else if (e.kind == platform::EntryKind::File && name_taken(e.name, listing.names)) {
            out.push_back(e.path);
        } else if (e.kind == platform::EntryKind::Symlink && name_taken(e.name, listing.names)) {
            // A link stands for the file it names (rollout_backup.h): listed
            // as that file, when it lies inside the session folders.
            if (auto file = rollout_file_of(root, e.path)) out.push_back(*file);
        }
    }
    return {};
}

}  // namespace

Result<std::vector<fs::path>> list_rollout_files(const fs::path& root, RolloutListing listing) {
    std::vector<fs::path> files;
    for (const char* folder : {"sessions", "archived_sessions"}) {
        fs::path dir = root / folder;
        if (!platform::is_directory(dir)) continue;
        if (auto st = collect(root, dir, listing, files); !st) return fail(st.error());
    }
    // A file named by a link and by its own entry is listed once.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    struct Keyed {
        fs::path path;
        std::optional<fs::file_time_type> mtime;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(files.size());
    for (auto& f : files) {
        std::error_code ec;
        auto t = fs::last_write_time(f, ec);
        keyed.push_back({std::move(f), ec ? std::nullopt : std::optional(t)});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.mtime.has_value() != b.mtime.has_value()) return a.mtime.has_value();
        if (a.mtime && *a.mtime != *b.mtime) return *a.mtime > *b.mtime;
        return a.path < b.path;
    });
    std::vector<fs::path> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.path));
    return out;
}

}  // namespace vv::threads
