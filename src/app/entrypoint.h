#pragma once
// The desktop entry point check of every full start: when the launcher
// shortcut is missing, the desktop integration's entry installation runs; the
// outcome is logged as launcher.ensure_entrypoint and never stops start-up.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ports.h"
#include "common/json.h"

namespace vv::app {

struct ShortcutState {
    bool installed = false;
    std::optional<std::string> path;
};

struct EntrypointReport {
    std::string status;  // ok, failed
    std::string message;
    ShortcutState silent_shortcut;
    ShortcutState management_shortcut;
};

Json shortcut_state_to_json(const ShortcutState& s);

void launcher_ensure_entrypoint(DesktopPort& desktop);
EntrypointReport entrypoint_ensure(DesktopPort& desktop, EntryInstallOptions options);
std::pair<ShortcutState, ShortcutState> entrypoint_shortcut_states(DesktopPort& desktop);
ShortcutState shortcut_state_probe(const std::vector<std::filesystem::path>& candidates);
std::vector<std::filesystem::path> shortcut_candidates(const std::optional<std::filesystem::path>& folder);
std::optional<std::filesystem::path> shortcut_desktop_folder(DesktopPort& desktop);
std::filesystem::path shortcut_folder_path(DesktopPort& desktop, const std::optional<std::filesystem::path>& folder);
std::filesystem::path shortcut_target_program_path(const std::optional<std::filesystem::path>& program,
                                                   std::string_view name);

}  // namespace vv::app
