#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vv::platform {

DurableFile::DurableFile(DurableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

DurableFile& DurableFile::operator=(DurableFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

DurableFile::~DurableFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<DurableFile> DurableFile::create(const fs::path& path, FileAccess access) {
    const mode_t mode = access == FileAccess::UserOnly ? 0600 : 0666;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(Error::last_os());
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    if (access == FileAccess::UserOnly) ::fchmod(fd, 0600);
    DurableFile f;
    f.fd_ = fd;
    f.buffer_.reserve(kBufferBytes);
    return f;
}

Status DurableFile::drain() {
    std::string_view rest = buffer_;
    while (!rest.empty()) {
        ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::last_os());
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer_.clear();
    return {};
}

Status DurableFile::write(std::string_view bytes) {
    if (fd_ < 0) return fail(Error::os(EBADF));
    if (buffer_.size() + bytes.size() > kBufferBytes)
        if (auto st = drain(); !st) return st;
    if (bytes.size() >= kBufferBytes) {
        buffer_.assign(bytes);
        return drain();
    }
    buffer_.append(bytes);
    return {};
}

Status DurableFile::finish() {
    if (fd_ < 0) return fail(Error::os(EBADF));
    auto st = drain();
    if (st && ::fsync(fd_) != 0) st = fail(Error::last_os());
    if (::close(fd_) != 0 && st) st = fail(Error::last_os());
    fd_ = -1;
    return st;
}

}  // namespace vv::platform
