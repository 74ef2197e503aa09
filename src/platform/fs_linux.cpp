#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/fs.h"

namespace vv::platform {

namespace {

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

Status create_directories(const fs::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec && !fs::is_directory(dir)) return fail(Error::os(ec));
    return {};
}

Status write_new_file_durable(const fs::path& path, std::string_view bytes, FileAccess access) {
    mode_t mode = access == FileAccess::UserOnly ? 0600 : 0666;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(Error::last_os());
    if (access == FileAccess::UserOnly) ::fchmod(fd, 0600);
    auto st = write_all(fd, bytes);
    if (st && ::fsync(fd) != 0) st = fail(Error::last_os());
    if (::close(fd) != 0 && st) st = fail(Error::last_os());
    return st;
}

Status replace_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
    fsync_parent(to);
    return {};
}

Status append_file(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::last_os());
    // One write call: with O_APPEND the kernel places it at the end in one piece.
    auto st = write_all(fd, bytes);
    ::close(fd);
    return st;
}

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::last_os());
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
        out.append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<std::uint64_t> file_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os());
    return static_cast<std::uint64_t>(st.st_size);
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

std::string random_suffix() {
    thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32)};
    return fmt::format("{:016x}", rng());
}

std::string display(const fs::path& p) { return text::lossy_utf8(p.native()); }

}  // namespace vv::platform
