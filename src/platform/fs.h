#pragma once
// File-system calls. Everything that touches the operating system's files goes
// through here so that the rest of the code stays portable and testable.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vv::platform {

namespace fs = std::filesystem;

enum class FileAccess { Normal, UserOnly };

// Creates the folder and every missing ancestor; an existing folder is fine.
// With UserOnly every folder it creates gets mode 0700 regardless of the umask
// (folders that already exist keep theirs: see restrict_to_user).
Status create_directories(const fs::path& dir, FileAccess access = FileAccess::Normal);
// Gives a file mode 0600 or a folder mode 0700: only the user may read it.
Status restrict_to_user(const fs::path& p);
// Creates a new file (it must not exist), writes every byte, flushes it to disk
// and closes it. UserOnly files get mode 0600 regardless of the umask.
Status write_new_file_durable(const fs::path& path, std::string_view bytes, FileAccess access);
// Flushes the stream's buffer and then the file's data to disk (its metadata
// only as far as reading the data back needs it).
Status flush_file_data(std::FILE* file);
// Renames `from` over `to` in one step and flushes the folder entry.
Status replace_file(const fs::path& from, const fs::path& to);
Result<std::string> read_file(const fs::path& path);
// The bytes of a regular file (a link to one is followed) of at most
// `max_bytes`. A dangling link, a directory, a FIFO, a device or a socket
// fails with what it is (never waiting for a writer, never reading without
// end), as does a larger file; a missing file fails with ENOENT.
Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes);
// Size of a regular file, or the failure of the metadata query.
Result<std::uint64_t> file_size(const fs::path& path);
Status remove_file(const fs::path& path);

// What tells one version of a file from another without reading it: a write in
// place changes the size or the times, a replacement changes the inode.
struct FileIdentity {
    bool present = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the file the path names (following links); a path that names
// nothing, or cannot be looked at, is not present.
FileIdentity file_identity(const fs::path& path);

// A file kept open for appending, for a writer of many small records (a log):
// each append is one write at the end of the file (O_APPEND), so writers of
// one file never overwrite each other.
class AppendFile {
public:
    AppendFile() = default;
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // Opens (creating when missing; UserOnly creates it with mode 0600).
    static Result<AppendFile> open(const fs::path& path, FileAccess access = FileAccess::Normal);
    bool is_open() const { return fd_ >= 0; }
    Status append(std::string_view bytes);
    // The identity of the open file (not present when closed or unreadable).
    FileIdentity identity() const;
    void close();

private:
    int fd_ = -1;
};

// The wall clock in nanoseconds, on the same scale as FileIdentity's times.
std::int64_t file_clock_now_ns();
Status rename_path(const fs::path& from, const fs::path& to);
// Moves `from` to `to` unless `to` exists (then fails with EEXIST and `from` stays);
// the folder entry is flushed.
Status rename_no_replace(const fs::path& from, const fs::path& to);
// Marks a file readable and executable by its owner alone (0700).
Status make_executable(const fs::path& file);
bool exists(const fs::path& p);
bool is_directory(const fs::path& p);
bool is_regular_file(const fs::path& p);
// The process id of this process.
std::uint32_t process_id();
// Removes the regular files directly in `dir` whose names start with `prefix`
// and end with `suffix` that an earlier process left behind: last modified
// before this process started and not locked by a writer (write_new_file_durable
// holds a lock on its file while it writes). Symbolic links are left alone.
// Returns how many were removed.
std::size_t remove_stale_temp_files(const fs::path& dir, std::string_view prefix, std::string_view suffix);
// A short random hex text for unique file names.
std::string random_suffix();
// The display form of a path (invalid UTF-8 replaced).
std::string display(const fs::path& p);

}  // namespace vv::platform
