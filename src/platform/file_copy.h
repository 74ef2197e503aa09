#pragma once
// Files copied and compared in pieces, for files too large to hold in memory
// (a long session's rollout file reaches gigabytes), and the mode and
// modification time a copy takes over from its original.
#include <cstdint>
#include <filesystem>

#include "common/error.h"
#include "platform/fs.h"

namespace vv::platform {

namespace fs = std::filesystem;

// The permission bits and modification time of the file a path names
// (following links).
struct FileModeTime {
    std::uint32_t mode = 0;  // permission bits only (07777)
    std::int64_t mtime_ns = 0;
};
Result<FileModeTime> file_mode_time(const fs::path& path);
// Sets both on the file a path names.
Status set_file_mode_time(const fs::path& path, const FileModeTime& mt);

// A file read from start to end in pieces, closed when it goes.
class PieceReader {
public:
    PieceReader() = default;
    PieceReader(PieceReader&& other) noexcept;
    PieceReader& operator=(PieceReader&& other) noexcept;
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;
    ~PieceReader();
    static Result<PieceReader> open(const fs::path& path);
    // Up to `n` bytes into `buf`; fewer only at the end of the file (0 there).
    Result<std::size_t> read(char* buf, std::size_t n);

private:
    int fd_ = -1;
};

// Copies `from` into the new file `to` (it must not exist) piece by piece and
// flushes it to disk; `to` is held under the lock of a file being written
// (see DurableFile) until it is complete. On failure `to` is removed.
Status copy_to_new_file(const fs::path& from, const fs::path& to, FileAccess access);

// Whether the two files hold the same bytes, read piece by piece.
Result<bool> same_file_content(const fs::path& a, const fs::path& b);

// Whether the path itself is a symbolic link (not followed).
bool is_symlink(const fs::path& path);

// Whether the folder accepts new files from this process (write and search
// permission, and not on a read-only file system).
bool directory_writable(const fs::path& dir);

}  // namespace vv::platform
