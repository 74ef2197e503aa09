#pragma once
// A gate a test's child process waits on (`cat <gate>`): the child's wait ends
// only when the test opens the gate, so whatever waits for that child waits
// until the test says so. The test holds the named pipe open for writing (never
// handed to a child), so the child's open does not block and its read ends when
// this side closes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace vv::testlib {

class Gate {
public:
    explicit Gate(std::filesystem::path path) : path_(std::move(path)) {
        ::mkfifo(path_.c_str(), 0600);
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() { open(); }
    void open() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace vv::testlib
