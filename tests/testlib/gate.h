#pragma once
// A gate a test's child process waits on (`read x < <gate>` in its script): the
// child's wait ends only when the test opens the gate, so whatever waits for
// that child waits until the test says so. The gate is a named pipe the test
// holds open (never handed to a child): the child's open does not block, and
// opening the gate puts one line in the pipe, which the child reads whether it
// got to its `read` before or after. On destruction the gate opens and its name
// goes, so a child that comes to it later finds nothing to wait on.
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
    ~Gate() {
        open();
        ::unlink(path_.c_str());
        if (fd_ >= 0) ::close(fd_);
    }
    void open() {
        if (opened_ || fd_ < 0) return;
        opened_ = true;
        (void)!::write(fd_, "\n", 1);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool opened_ = false;
};

}  // namespace vv::testlib
