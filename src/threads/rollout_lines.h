#pragma once
// Rollout files line by line. The Codex app writes them as JSON lines, each
// ended by "\n". Every reader of a rollout file splits it here, so all agree
// on what a line is: a line ends at "\n", and a "\r" right before it belongs
// to the line end; any other "\r", one that ends the file among them, is
// content (a last line cut before its "\n" keeps every byte it has).
//
// Streaming line edits of a rollout file that the Codex app may be appending
// to: the file is read line by line (memory stays bounded however large it
// is) into a new file beside it, which replaces the original in one rename
// only while the original still has the size and modification time it had
// when the read began; otherwise the edit starts over from the current file.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/file_copy.h"
#include "platform/process_files.h"
#include "threads/rollout_file.h"

namespace vv::threads {

// Lines of a file read one at a time without holding the whole file.
class LineReader {
public:
    // `head_limit`: read no more than that many bytes; a line that the limit
    // cuts (not ended within them) is not returned.
    static Result<LineReader> open(const fs::path& path, std::optional<std::uint64_t> head_limit = std::nullopt);
    // The next line's content without its line end; false at the end of the
    // file, an error for a read failure.
    Result<bool> next(std::string& line);
    // The line end of the line `next` returned: "\n", "\r\n", or "" for a
    // last line without one.
    std::string_view ending() const { return ending_; }

private:
    LineReader() = default;
    Status fill();
    platform::PieceReader file_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
    std::optional<std::uint64_t> left_;  // bytes still to read under a head limit
    std::string_view ending_;
};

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

// Calls f for every line of the file (content, line end); stops early when f
// answers false.
Status for_each_line(const fs::path& path, const std::function<bool(std::string_view content, std::string_view ending)>& f);

}  // namespace vv::threads
