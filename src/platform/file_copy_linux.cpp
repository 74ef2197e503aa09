#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/durable_file.h"

namespace vv::platform {

namespace {

constexpr std::size_t kPiece = 256 * 1024;

// A read-only descriptor closed at the end of its scope.
class ReadFd {
public:
    explicit ReadFd(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadFd(const ReadFd&) = delete;
    ReadFd& operator=(const ReadFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads up to n bytes (fewer only at the end of the file).
Result<std::size_t> read_full(int fd, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(Error::last_os());
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

}  // namespace

PieceReader::PieceReader(PieceReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PieceReader& PieceReader::operator=(PieceReader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PieceReader::~PieceReader() {
    if (fd_ >= 0) ::close(fd_);
}

Result<PieceReader> PieceReader::open(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::last_os());
    PieceReader r;
    r.fd_ = fd;
    return r;
}

Result<std::size_t> PieceReader::read(char* buf, std::size_t n) { return read_full(fd_, buf, n); }

Result<FileModeTime> file_mode_time(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os());
    return FileModeTime{static_cast<std::uint32_t>(st.st_mode & 07777),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Status set_file_mode_time(const fs::path& path, const FileModeTime& mt) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mt.mode)) != 0) return fail(Error::last_os());
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(mt.mtime_ns / 1000000000);
    times[1].tv_nsec = static_cast<long>(mt.mtime_ns % 1000000000);
    if (times[1].tv_nsec < 0) {
        times[1].tv_nsec += 1000000000;
        times[1].tv_sec -= 1;
    }
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fail(Error::last_os());
    return {};
}

Status copy_to_new_file(const fs::path& from, const fs::path& to, FileAccess access) {
    ReadFd in(from);
    if (in.get() < 0) return fail(Error::last_os());
    auto out = DurableFile::create(to, access);
    if (!out) return fail(out.error());
    auto give_up = [&](Error e) {
        *out = DurableFile();
        (void)::unlink(to.c_str());
        return fail(std::move(e));
    };
    std::string buf(kPiece, '\0');
    for (;;) {
        auto n = read_full(in.get(), buf.data(), buf.size());
        if (!n) return give_up(n.error());
        if (*n == 0) break;
        if (auto st = out->write(std::string_view(buf.data(), *n)); !st) return give_up(st.error());
        if (*n < buf.size()) break;
    }
    if (auto st = out->finish(); !st) return give_up(st.error());
    return {};
}

Result<bool> same_file_content(const fs::path& a, const fs::path& b) {
    ReadFd fa(a), fb(b);
    if (fa.get() < 0 || fb.get() < 0) return fail(Error::last_os());
    struct stat sa {}, sb {};
    if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0) return fail(Error::last_os());
    if (sa.st_size != sb.st_size) return false;
    std::string ba(kPiece, '\0'), bb(kPiece, '\0');
    for (;;) {
        auto na = read_full(fa.get(), ba.data(), ba.size());
        if (!na) return fail(na.error());
        auto nb = read_full(fb.get(), bb.data(), bb.size());
        if (!nb) return fail(nb.error());
        if (*na != *nb || std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
        if (*na < ba.size()) return true;
    }
}

bool is_symlink(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool directory_writable(const fs::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

}  // namespace vv::platform
