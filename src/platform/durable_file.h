#pragma once
// A new file written in pieces and made durable at the end, for documents too
// large to build in memory (a backup written entry by entry). The file is
// created exclusively and held under a lock while it is incomplete, so that a
// clean-up of abandoned temporary files never takes one that is still being
// written; finish() flushes it to disk and closes it.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/fs.h"

namespace vv::platform {

class DurableFile {
public:
    DurableFile() = default;
    DurableFile(DurableFile&& other) noexcept;
    DurableFile& operator=(DurableFile&& other) noexcept;
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;
    // Closes without flushing: an unfinished file is incomplete by definition.
    ~DurableFile();

    // Creates the file (it must not exist); UserOnly gives it mode 0600.
    static Result<DurableFile> create(const fs::path& path, FileAccess access);
    // Buffered; the bytes reach the file by the time finish() returns.
    Status write(std::string_view bytes);
    // Writes what is buffered, flushes the file to disk and closes it.
    Status finish();

private:
    Status drain();
    // Bytes gathered before one write call: large enough that a backup of many
    // small entries costs few system calls, small enough to stay out of sight.
    static constexpr std::size_t kBufferBytes = 64 * 1024;
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace vv::platform
