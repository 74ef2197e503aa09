#pragma once
// What the computer-use guard found in a Codex home before a launch: the
// desktop integrations find it, the launcher keeps it with the launch, and
// the guard that runs after the launch starts from it.
#include <filesystem>
#include <optional>

namespace vv::support {

struct ComputerUseArtifacts {
    std::filesystem::path codex_home;
    std::optional<std::filesystem::path> runtime;
    std::filesystem::path marketplace_dir;
};

}  // namespace vv::support
