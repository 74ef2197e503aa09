#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/fs.h"

namespace vv::platform {

namespace {

// The moment this program was loaded, on the file-time clock.
const struct timespec g_process_start = [] {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}();

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::last_os());
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

void fsync_parent(const fs::path& p) {
    fs::path dir = p.parent_path();
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

Status create_directories(const fs::path& dir, FileAccess access) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (access == FileAccess::Normal) {
        fs::create_directories(dir, ec);
        if (ec && !fs::is_directory(dir)) return fail(Error::os(ec));
        return {};
    }
    // One component at a time, so that each folder made here is private from
    // its first moment (a later chmod would leave a window open).
    fs::path made;
    for (const auto& part : dir) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) == 0) {
            ::chmod(made.c_str(), 0700);
            continue;
        }
        if (errno != EEXIST) return fail(Error::last_os());
    }
    if (!fs::is_directory(dir, ec)) return fail(Error::os(ENOTDIR));
    return {};
}

Status restrict_to_user(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(Error::last_os());
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) == want) return {};
    if (::chmod(p.c_str(), want) != 0) return fail(Error::last_os());
    return {};
}

Status write_new_file_durable(const fs::path& path, std::string_view bytes, FileAccess access) {
    mode_t mode = access == FileAccess::UserOnly ? 0600 : 0666;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(Error::last_os());
    // Held while the file is incomplete, so that a later process's clean-up of
    // abandoned temporary files never takes one that is still being written.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    if (access == FileAccess::UserOnly) ::fchmod(fd, 0600);
    auto st = write_all(fd, bytes);
    if (st && ::fsync(fd) != 0) st = fail(Error::last_os());
    if (::close(fd) != 0 && st) st = fail(Error::last_os());
    return st;
}

Status flush_file_data(std::FILE* file) {
    if (std::fflush(file) != 0) return fail(Error::last_os());
    if (::fdatasync(::fileno(file)) != 0) return fail(Error::last_os());
    return {};
}

Status replace_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
    fsync_parent(to);
    return {};
}

namespace {

// Every byte of an open file to its end, at most `max_bytes`; closes it.
Result<std::string> read_to_end(int fd, std::optional<std::uint64_t> max_bytes) {
    std::string out;
    std::array<char, 65536> buf;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(Error::os(e));
        }
        if (n == 0) break;
        // A file that grows while it is read is still held to the bound.
        if (max_bytes && out.size() + static_cast<std::size_t>(n) > *max_bytes) {
            ::close(fd);
            return fail(Error(fmt::format("文件超过 {} 字节上限", *max_bytes)));
        }
        out.append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::last_os());
    return read_to_end(fd, std::nullopt);
}

namespace {

// What a path that is not a regular file is, as the failure says it.
const char* file_kind_text(mode_t mode) {
    if (S_ISDIR(mode)) return "不是普通文件（是目录）";
    if (S_ISFIFO(mode)) return "不是普通文件（是命名管道）";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "不是普通文件（是设备）";
    if (S_ISSOCK(mode)) return "不是普通文件（是套接字）";
    return "不是普通文件";
}

}  // namespace

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
    // Opened without waiting: opening a FIFO for reading would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        struct stat link {};
        if (e == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return fail(Error("符号链接指向的文件不存在"));
        return fail(Error::os(e));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(Error::os(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(Error(file_kind_text(st.st_mode)));
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return fail(Error(fmt::format("文件超过 {} 字节上限", max_bytes)));
    }
    return read_to_end(fd, max_bytes);
}

Result<std::uint64_t> file_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os());
    return static_cast<std::uint64_t>(st.st_size);
}

namespace {

FileIdentity identity_of(const struct stat& st) {
    FileIdentity id;
    id.present = true;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

}  // namespace

FileIdentity file_identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return identity_of(st);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

AppendFile::~AppendFile() { close(); }

Result<AppendFile> AppendFile::open(const fs::path& path, FileAccess access) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, access == FileAccess::UserOnly ? 0600 : 0666);
    if (fd < 0) return fail(Error::last_os());
    AppendFile f;
    f.fd_ = fd;
    return f;
}

Status AppendFile::append(std::string_view bytes) {
    if (fd_ < 0) return fail(Error::os(EBADF));
    return write_all(fd_, bytes);
}

FileIdentity AppendFile::identity() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return {};
    return identity_of(st);
}

void AppendFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::int64_t file_clock_now_ns() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Status remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return fail(Error::last_os());
    return {};
}

Status rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
    return {};
}

bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}
bool is_directory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}
bool is_regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::size_t remove_stale_temp_files(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        const fs::path p = it->path();
        int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        // A writer holds its lock until the file is complete; a file older than
        // this process whose lock is free belongs to a writer that is gone.
        const bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                           (st.st_mtim.tv_sec < g_process_start.tv_sec ||
                            (st.st_mtim.tv_sec == g_process_start.tv_sec && st.st_mtim.tv_nsec < g_process_start.tv_nsec)) &&
                           ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (stale && ::unlink(p.c_str()) == 0) ++removed;
        ::close(fd);
    }
    return removed;
}

std::string random_suffix() {
    thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32)};
    return fmt::format("{:016x}", rng());
}

std::string display(const fs::path& p) { return text::lossy_utf8(p.native()); }

Status rename_no_replace(const fs::path& from, const fs::path& to) {
    // link() refuses an existing target; the temporary name is then dropped.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
    ::unlink(from.c_str());
    fsync_parent(to);
    return {};
}

Status make_executable(const fs::path& file) {
    if (::chmod(file.c_str(), 0700) != 0) return fail(Error::last_os());
    return {};
}

}  // namespace vv::platform
