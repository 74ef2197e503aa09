#pragma once
// Rewriting a rollout file that the Codex app may be appending to: the new
// content goes into a fresh file beside it, which replaces the original in
// one rename, and only when the original's size and modification time are
// still those it had when it was read. A changed file is reported, never
// overwritten, so lines written meanwhile are not lost.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vv::threads {

namespace fs = std::filesystem;

struct FileStamp {
    std::uint64_t size = 0;
    fs::file_time_type mtime{};
    bool operator==(const FileStamp&) const = default;
};

Result<FileStamp> file_stamp(const fs::path& path);

enum class ReplaceOutcome { Replaced, Changed };

// Replaces `path` with `content` when it still has `expected`; the new file
// keeps the original's permissions and gets `mtime` when given.
Result<ReplaceOutcome> replace_file_if_unchanged(const fs::path& path, const FileStamp& expected,
                                                 std::string_view content,
                                                 std::optional<fs::file_time_type> mtime = std::nullopt);

}  // namespace vv::threads
