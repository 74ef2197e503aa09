#pragma once
// The launcher's desktop entry points on a freedesktop desktop: the launcher
// shortcut on the Desktop, the handler of the launcher's URL scheme and the
// uninstall record, each a desktop entry file, plus the scheme's default
// association in the user's mimeapps.list. Installing writes them all (each
// atomically); removing takes every one of them away again, the association
// line included.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vv::desktop {

namespace fs = std::filesystem;

// The shortcut the entry check looks for in the Desktop folder.
inline constexpr std::string_view kShortcutFileName = "VerorirOveruz.desktop";
inline constexpr std::string_view kUrlScheme = "vandrel-vivaze";
inline constexpr std::string_view kUrlHandlerFileName = "vandrel-vivaze-url-handler.desktop";
inline constexpr std::string_view kUninstallFileName = "vandrel-vivaze-uninstall.desktop";

struct EntryInstall {
    fs::path shortcut_folder;
    fs::path launcher_program;
    fs::path manager_program;
};

// Where each piece lives for the current user.
struct EntryLocations {
    fs::path applications;  // $XDG_DATA_HOME/applications (~/.local/share/applications)
    fs::path mimeapps;      // $XDG_CONFIG_HOME/mimeapps.list (~/.config/mimeapps.list)
};
Result<EntryLocations> entry_locations();

// The user's Desktop folder: XDG_DESKTOP_DIR, else the one named in
// user-dirs.dirs, else ~/Desktop.
Result<fs::path> desktop_folder_path();

Status desktop_integration_install(const EntryInstall& install);

// One argument of an Exec line, quoted as desktop entries require (and with
// the string escapes of the file format applied). Fails on control characters,
// which an Exec line cannot carry.
Result<std::string> desktop_exec_arg(std::string_view arg);

// The mimeapps.list text with the scheme's default handler set to `handler`
// (or, with an empty handler, the scheme's line removed), other lines kept.
std::string mimeapps_with_default(std::string_view text, std::string_view mime, std::string_view handler);

}  // namespace vv::desktop
