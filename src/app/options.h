#pragma once
// Launcher options: what the command line decides (ports, status file, app
// path and the Codex client profile that app path selects).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/port_choice.h"
#include "settings/store.h"

namespace vv::app {

namespace fs = std::filesystem;

inline constexpr std::uint16_t kDefaultDebugPort = 9229;
inline constexpr std::uint16_t kDefaultHelperPort = 57321;

struct LauncherOptions {
    std::optional<settings::CodexClientProfile> client_profile;
    fs::path status_path;  // empty when the data directory is unknown (writes then fail quietly)
    std::optional<fs::path> app_path;
    std::uint16_t debug_port = kDefaultDebugPort;
    std::uint16_t helper_port = kDefaultHelperPort;
    // CommandLine when the user asked for the port with --debug-port or
    // --helper-port (and no test instance replaced it): it is then kept or
    // the start fails; the program's own ports may move.
    launcher::PortOrigin debug_port_origin = launcher::PortOrigin::Chosen;
    launcher::PortOrigin helper_port_origin = launcher::PortOrigin::Chosen;
};

LauncherOptions launcher_options_default();
// The whole argument list, program path first; the client profile the app
// path selects is looked up in the settings read through `store`. Never fails.
LauncherOptions launcher_options_parse(const settings::Store& store, const std::vector<std::string>& args);

// An optional "+", ASCII digits only, at most 65535.
std::optional<std::uint16_t> port_value_parse(std::string_view text);
// Some argument equals the flag exactly (whole argument, case-sensitive).
bool args_have_flag(const std::vector<std::string>& args, std::string_view flag);

// An independent copy of a client profile (the selection's text kept only for
// the kinds that carry one).
settings::CodexClientProfile codex_client_paths_from_profile(const settings::CodexClientProfile& profile);

}  // namespace vv::app
