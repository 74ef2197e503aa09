#pragma once
// The size and modification time of a rollout file, by which a rewrite tells
// that the Codex app wrote to it meanwhile.
#include <cstdint>
#include <filesystem>

#include "common/error.h"

namespace vv::threads {

namespace fs = std::filesystem;

struct FileStamp {
    std::uint64_t size = 0;
    fs::file_time_type mtime{};
    bool operator==(const FileStamp&) const = default;
};

Result<FileStamp> file_stamp(const fs::path& path);

}  // namespace vv::threads
