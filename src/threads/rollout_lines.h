#pragma once
// Streaming line edits of a rollout file that the Codex app may be appending
// to: the file is read line by line (memory stays bounded however large it
// is) into a new file beside it, which replaces the original in one rename
// only while the original still has the size and modification time it had
// when the read began; otherwise the edit starts over from the current file.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/process_files.h"
#include "threads/rollout_file.h"

namespace vv::threads {

// One line: its content without the line end, and the line end itself ("\n",
// "\r\n" or "" for a last line without one). The answer is the replacement
// (content and line end), or none to keep the line byte for byte.
using LineEditor = std::function<std::optional<std::string>(std::string_view content, std::string_view ending)>;

enum class LineRewrite { Replaced, Unchanged, KeptChanging, InUse };

struct RewriteOptions {
    int attempts = 5;
    // The replaced file gets back the modification time it had before.
    bool keep_mtime = true;
    // Files other processes hold open for writing, taken once for a batch;
    // none: looked up for this file.
    const std::set<platform::FileId>* busy = nullptr;
};

// Whether another process holds the file open for writing (looked up in
// `busy` when given, a set taken once for a batch). The Codex app appends to
// an open session's file through its own handle: a file replaced or removed
// under it would lose what it writes next.
bool open_for_writing_elsewhere(const fs::path& path, const std::set<platform::FileId>* busy = nullptr);

// Runs the editor over the file. Unchanged: no line was edited and nothing
// was written. KeptChanging: the file changed under every try. InUse: another
// process holds the file open for writing (the Codex app appends to an open
// session's file through its own handle, which a replaced file would no
// longer reach), so it is left alone.
Result<LineRewrite> rewrite_lines(const fs::path& path, const LineEditor& edit, RewriteOptions options = {});

// Reads the file line by line with the same splitting, for scans.
Status for_each_line(const fs::path& path, const std::function<bool(std::string_view content, std::string_view ending)>& f);

}  // namespace vv::threads
