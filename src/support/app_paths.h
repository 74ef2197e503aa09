#pragma once
// Where the Codex desktop app is installed.
//
// The app comes packaged (a package folder under a WindowsApps root, found by
// listing the roots or by asking PowerShell), as a per-user install under
// LOCALAPPDATA, as a test instance's app, or as an application bundle
// ("Something.app"). Every lookup answers with a path or with nothing; nothing
// here fails, and nothing is cached: each call looks at the disk again.
//
// On this platform the folder tables are the same components joined with "/",
// LOCALAPPDATA, ProgramFiles and ProgramW6432 are read from the environment,
// and the packaged-app lookup runs the program "powershell" found on PATH.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace vv::support {

namespace fs = std::filesystem;

struct PackageFamily {
    std::string_view name;
    std::string_view application_id;
    std::array<std::string_view, 3> executables;
};

inline constexpr std::array<PackageFamily, 2> kPackageFamilies = {{
    {"OpenAI.Codex", "App", {"ChatGPT.exe", "Codex.exe", "codex.exe"}},
    {"OpenAI.CodexBeta", "App", {"ChatGPT.exe", "Codex.exe", "codex.exe"}},
}};

// Tried in this order in a folder that is not a package folder.
inline constexpr std::array<std::string_view, 6> kDefaultExecutables = {"ChatGPT.exe", "Codex.exe", "codex.exe",
                                                                        "ChatGPT",     "chatgpt",   "codex-launcher"};

// The time the packaged-app lookup may take before it counts as finding nothing.
inline constexpr std::chrono::milliseconds kPackagedAppLookupTimeLimit{15000};

// The parts of a package folder name such as OpenAI.Codex_1.2.3.0_x64__abc123xyz.
struct PackageFolder {
    const PackageFamily* family = nullptr;
    std::string version;       // "1.2.3.0"
    std::string publisher_id;  // "abc123xyz" (the text after the last "__")
};

using VersionKey = std::vector<std::uint32_t>;

// ---- resolution -------------------------------------------------------------------

// The app directory to use: the test instance's app; else what a given path
// stands for (nothing else is tried); else the saved path (the settings'
// codexAppPath) when it stands for a directory; else the discovery.
std::optional<fs::path> app_paths_resolve_codex_app(const std::optional<fs::path>& given,
                                                    const std::optional<std::string>& saved);
// The test instance's app; else what a given path stands for; else the newest
// packaged copy; else a per-user install.
std::optional<fs::path> app_paths_discover_codex_app(const std::optional<fs::path>& given);
// The app directory that a folder, an executable or a bundle path stands for.
std::optional<fs::path> app_paths_executable_in_dir(const fs::path& path);
// The executable to start in an app directory (it need not exist).
fs::path app_paths_app_executable(const fs::path& app_dir);
std::optional<std::string> app_paths_app_version(const fs::path& app_dir);
// "OpenAI.Codex_<publisher id>!App" for an app in a package folder.
std::optional<std::string> app_paths_app_user_model_id(const fs::path& app_dir);

// ---- comparison of app paths -----------------------------------------------------

// Trimmed, "\" turned into "/", lower-cased (full Unicode), trailing "/" removed
// (never below one character), and a final "/app" dropped from a longer text.
std::string app_paths_normalize(std::string_view text);
bool app_paths_same_app(std::string_view a, std::string_view b);

// ---- the pieces ------------------------------------------------------------------

// "ChatGPT", "chatgpt", "codex-launcher" exactly; "codex.exe" and "chatgpt.exe" in any letter case.
bool app_paths_is_codex_exe_name(std::string_view name);
// A package folder name: a family name (ASCII letter case ignored) and "_", the
// version up to the next "_", and a rest that holds "__" before the publisher id.
std::optional<PackageFolder> app_paths_package_of_dir(std::string_view folder_name);
// The package folder candidate of a path text ("/" and "\" both separate; a
// final "app" component is skipped).
std::optional<std::string> app_paths_package_folder_name(std::string_view path_text);
// The version split at "." into unsigned 32-bit numbers; none when any piece is not one.
std::optional<VersionKey> app_paths_package_version(std::string_view version);
// The first executable candidate present in the folder (any kind of entry).
std::optional<fs::path> app_paths_find_executable(const fs::path& folder);
// ProgramFiles/WindowsApps, ProgramW6432/WindowsApps and the fixed default root, sorted, without duplicates.
std::vector<fs::path> app_paths_windows_apps_roots();

struct PackageCandidate {
    fs::path app_dir;
    VersionKey key;
};
// The newest package folder directly inside a root.
std::optional<PackageCandidate> app_paths_newest_package_in_root(const fs::path& root);
// The newest package over every root, else the PowerShell lookup.
std::optional<fs::path> app_paths_find_packaged_app();
// Asks PowerShell for the install location of the newest package.
std::optional<fs::path> app_paths_packaged_app_lookup(std::chrono::milliseconds time_limit);
// A per-user install under LOCALAPPDATA.
std::optional<fs::path> app_paths_find_installed_app();
// A string value of a bundle's Contents/Info.plist, read naively.
std::optional<std::string> app_paths_plist_string(const fs::path& bundle, std::string_view key);
// The first line that is not blank, trimmed.
std::optional<std::string> first_nonempty_line(std::string_view text);


}  // namespace vv::support
