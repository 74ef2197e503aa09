#include "threads/rollout_file.h"

#include <system_error>

#include <fmt/format.h>


namespace vv::threads {

Result<FileStamp> file_stamp(const fs::path& path) {
    std::error_code ec;
    FileStamp s;
    s.size = fs::file_size(path, ec);
    if (ec) return fail(Error::os(ec).context(fmt::format("failed to read metadata of {}", path.string())));
    s.mtime = fs::last_write_time(path, ec);
    if (ec) return fail(Error::os(ec).context(fmt::format("failed to read metadata of {}", path.string())));
    return s;
}

}  // namespace vv::threads
