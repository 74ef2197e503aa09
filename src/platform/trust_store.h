#pragma once
// Where this system keeps its bundle of public root certificates: the files
// the distributions use, most common first.
#include <filesystem>
#include <vector>

namespace vv::platform {

std::vector<std::filesystem::path> system_root_bundle_paths();

}  // namespace vv::platform
