#pragma once
// The computer-use guard: keeps what the Codex app's computer-use plugin needs
// in the Codex home. It finds the computer-use runtime that the app installed
// (one folder per version under "computer-use/runtimes"), keeps its own plugin
// marketplace folder (marketplace.json listing the bundled plugins), and
// records both in config.toml under `[vandrel_vivaze.computer_use_guard]`,
// edited with the TOML editor so that the rest of the file keeps its layout.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "support/computer_use_artifacts.h"

namespace vv::desktop {

namespace fs = std::filesystem;

// The runtime version folder whose package the guard uses: the last version
// (by folder name) that holds bin/node_modules/@oai/sky/package.json; none
// when there is none. Never fails.
std::optional<fs::path> computer_use_runtime_locate(const fs::path& codex_home);

// The guard's marketplace folder inside the Codex home.
fs::path computer_use_marketplace_dir(const fs::path& codex_home);
// Writes marketplace.json into the guard's folder (only when its text
// changed) and answers the folder.
Result<std::optional<fs::path>> computer_use_bundled_marketplace_write(const fs::path& codex_home);

// The config.toml text with the guard's table set from the runtime and plugin
// folder (the table goes away when both are absent). Fails when the text is
// not TOML.
Result<std::string> computer_use_config_apply(std::string_view config_text, const std::optional<fs::path>& runtime,
                                              const std::optional<fs::path>& plugin_dir);

// What the guard found in a Codex home before launch.
using support::ComputerUseArtifacts;
Result<ComputerUseArtifacts> computer_use_artifacts_resolve(const fs::path& codex_home);

// One check of the post-launch guard: puts the marketplace back when it went
// missing. True when something was restored.
Result<bool> computer_use_guard_check(const ComputerUseArtifacts& artifacts);

}  // namespace vv::desktop
