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

Status collect(const fs::path& root, const fs::path& dir, const RolloutListing& listing, RolloutFiles& out) {
    auto entries = platform::list_directory(dir);
    if (!entries) {
        if (listing.unlisted == RolloutListing::Unlisted::Skipped) return {};
        return fail(entries.error());
    }
    for (const auto& e : *entries) {
        if (e.kind == platform::EntryKind::Directory) {
            if (auto st = collect(root, e.path, listing, out); !st) return st;
        } else if (e.kind == platform::EntryKind::File && name_taken(e.name, listing.names)) {
            out.files.push_back(e.path);
        } else if (e.kind == platform::EntryKind::Symlink && name_taken(e.name, listing.names)) {
            // A link stands for the file it names (rollout_backup.h): listed
            // as that file, when it lies inside the session folders.
            if (auto file = rollout_file_of(root, e.path))
                out.files.push_back(*file);
            else if (rollout_outside_sessions(root, e.path))
                out.outside.push_back(e.path);
        }
    }
    return {};
}

// Newest modification time first, unreadable times last, ties by path; each
// file's time read once.
std::vector<fs::path> newest_first(std::vector<fs::path> files) {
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
    files.clear();
    for (auto& k : keyed) files.push_back(std::move(k.path));
    return files;
}

}  // namespace

Result<std::vector<fs::path>> list_rollout_files(const fs::path& root, RolloutListing listing) {
    auto listed = list_rollout_files_and_outside_links(root, listing);
    if (!listed) return fail(listed.error());
    return std::move(listed->files);
}

Result<RolloutFiles> list_rollout_files_and_outside_links(const fs::path& root, RolloutListing listing) {
    RolloutFiles found;
    for (const char* folder : {"sessions", "archived_sessions"}) {
        fs::path dir = root / folder;
        if (!platform::is_directory(dir)) continue;
        if (auto st = collect(root, dir, listing, found); !st) return fail(st.error());
    }
    // A file named by a link and by its own entry is listed once.
    std::sort(found.files.begin(), found.files.end());
    found.files.erase(std::unique(found.files.begin(), found.files.end()), found.files.end());
    found.files = newest_first(std::move(found.files));
    std::sort(found.outside.begin(), found.outside.end());
    return found;
}

}  // namespace vv::threads
