#include "app/entrypoint.h"

#include "app/siblings.h"
#include "common/json.h"
#include "desktop/entry.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "support/event_log.h"

namespace vv::app {


Json shortcut_state_to_json(const ShortcutState& s) {
    return Json{{"installed", s.installed}, {"path", s.path ? Json(*s.path) : Json(nullptr)}};
}

std::optional<fs::path> shortcut_desktop_folder(DesktopPort& desktop) {
    if (auto d = desktop.desktop_folder_path()) return *d;
    // The platform's own user folders: the Desktop folder of the profile.
    if (auto folders = platform::known_folders()) return folders->profile / "Desktop";
    return std::nullopt;
}

std::vector<fs::path> shortcut_candidates(const std::optional<fs::path>& folder) {
    if (!folder) return {};
    return {*folder / std::string(desktop::kShortcutFileName)};
}

ShortcutState shortcut_state_probe(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates)
        if (platform::entry_kind(c)) return ShortcutState{true, platform::display(c)};
    if (candidates.empty()) return ShortcutState{false, std::nullopt};
    return ShortcutState{false, platform::display(candidates.front())};
}

std::pair<ShortcutState, ShortcutState> entrypoint_shortcut_states(DesktopPort& desktop) {
    auto candidates = shortcut_candidates(shortcut_desktop_folder(desktop));
    return {shortcut_state_probe(candidates), shortcut_state_probe(candidates)};
}

fs::path shortcut_folder_path(DesktopPort& desktop, const std::optional<fs::path>& folder) {
    if (folder) return *folder;
    if (auto d = shortcut_desktop_folder(desktop)) return *d;
    return fs::path(".");
}

fs::path shortcut_target_program_path(const std::optional<fs::path>& program, std::string_view name) {
    if (program) return *program;
    return sibling_program_path(name);
}

EntrypointReport entrypoint_ensure(DesktopPort& desktop, EntryInstallOptions options) {
    auto before = entrypoint_shortcut_states(desktop);
    std::optional<Error> failure;
    std::string message = "入口已存在。";
    if (!before.first.installed) {
        message = "入口已安装。";
        if (auto r = desktop.desktop_integration_install(std::move(options)); !r) failure = r.error();
    }
    auto after = entrypoint_shortcut_states(desktop);
    if (failure) return EntrypointReport{"failed", failure->message(), after.first, after.second};
    return EntrypointReport{"ok", message, after.first, after.second};
}

void launcher_ensure_entrypoint(DesktopPort& desktop) {
    EntrypointReport r = entrypoint_ensure(desktop, EntryInstallOptions{});
    (void)support::log_event("launcher.ensure_entrypoint",
                             Json{{"status", r.status},
                                  {"message", r.message},
                                  {"silent_shortcut", shortcut_state_to_json(r.silent_shortcut)},
                                  {"management_shortcut", shortcut_state_to_json(r.management_shortcut)}});
}

}  // namespace vv::app
