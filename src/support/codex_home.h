#pragma once
// The Codex home, and the Codex test instance that can replace the real
// installation.
//
// A test instance is described by codex-instance.json; when a valid description
// exists it wins everywhere: its ports, its user-data folder, its app and its
// Codex home. The checks here keep an instance from sharing anything with the
// real installation. Nothing is cached: every call reads the environment, the
// description again. The Codex home itself, which also looks at the client
// profiles of the settings, is settings/codex_home_dir.h.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "support/same_path.h"

namespace vv::support {

namespace fs = std::filesystem;

// The content of codex-instance.json. The paths are used exactly as written.
struct CodexInstance {
    std::string appPath;
    std::string codexHome;
    std::string userDataPath;
    std::uint16_t debugPort = 0;
    std::uint16_t helperPort = 0;
};

inline constexpr const char* kTestInstanceRootVar = "VANDREL_TEST_INSTANCE_ROOT";
inline constexpr const char* kTestInstanceFileName = "codex-instance.json";
// Ports an instance may not use: the default DevTools, guard and helper ports and their neighbour.
inline constexpr std::uint16_t kReservedPorts[] = {9229, 57319, 57320, 57321};
// Ports used when a description exists but is invalid, so that a broken
// instance never falls back to the real installation's ports.
inline constexpr std::uint16_t kInvalidInstanceDebugPort = 9239;
inline constexpr std::uint16_t kInvalidInstanceHelperPort = 57331;

// VANDREL_TEST_INSTANCE_ROOT as it is (an empty value counts as set), else the
// data directory's "instances/codex-test".
Result<fs::path> test_instance_root();
// With the variable: the root's codex-instance.json; without: the data directory's.
Result<fs::path> test_instance_config_path();

// No instance, an instance, or an error whose message says what is wrong.
Result<std::optional<CodexInstance>> test_instance_load();
// Reads and checks a description; a missing file is no instance.
Result<std::optional<CodexInstance>> test_instance_read_config(const fs::path& config_path, const fs::path& root);
// Parses the description text (exactly the five keys, or an array of the five values).
Result<CodexInstance> codex_instance_parse(std::string_view text);
Status test_instance_validate(const CodexInstance& instance, const fs::path& root);

// The caller's port without an instance, the instance's with one, the fixed
// fallback when the description is invalid.
std::uint16_t test_instance_debug_port(std::uint16_t callers_port);
std::uint16_t test_instance_helper_port(std::uint16_t callers_port);

// Creates the Codex home where it is missing. The folders made here (the home
// and any missing ancestor) are the user's alone (0700), as Codex makes its
// home: it holds the login and the conversations. A home that exists keeps
// its mode.
Status codex_home_create(const fs::path& codex_home);
// The home's "tmp" folder (the launch status, the helper's last failure, the
// session-repair status), created the same way with the home when missing.
Result<fs::path> codex_home_tmp_create(const fs::path& codex_home);

}  // namespace vv::support
