#pragma once
// The Codex app's command in its three forms (the executable started directly,
// the macOS `open` command, and the one argument string of a packaged-app
// activation), the optional arguments, the rule that takes the DevTools
// arguments out again for the official login, the quoting of arguments joined
// into one Windows command line, and the child's environment.
//
// Everything here is a pure function of its inputs, apart from the lookups of
// the executable and the packaged app id in the install directory.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launch_outcome.h"
#include "platform/process.h"

namespace vv::launcher {

namespace fs = std::filesystem;

using CommandList = std::vector<std::string>;

inline constexpr std::string_view kDebugPortPrefix = "--remote-debugging-port=";
inline constexpr std::string_view kAllowOriginsPrefix = "--remote-allow-origins=";
inline constexpr std::string_view kInspectPrefix = "--inspect=";
inline constexpr std::string_view kUserDataPrefix = "--user-data-dir=";
inline constexpr std::string_view kHostResolverPrefix = "--host-resolver-rules=";

// The hosts the app may skip at start-up: five of the experiment and feature-gate
// service it queries before its window is usable, then a public DNS-over-HTTPS
// resolver. Each is mapped to 127.0.0.1, so those requests fail at once.
inline constexpr std::array<std::string_view, 6> kFastStartupHosts = {
    "featuregates.org", "api.statsig.com", "statsigapi.net", "events.statsigapi.net", "api.statsigcdn.com",
    "chrome.cloudflare-dns.com"};

// The variables a child started for a client profile or the test instance must
// not inherit: they tie a Codex process to the session that started it.
inline constexpr std::array<std::string_view, 6> kChildEnvRemoved = {
    "CODEX_CLI_PATH",     "CODEX_MCP_NODE_PATH", "CODEX_TECTONIC_PATH", "CODEX_APP_TOOLS_PIPE_PATH",
    "CODEX_SESSION_ID",   "CODEX_THREAD_ID"};

// "--remote-debugging-port={d}", "--remote-allow-origins=http://127.0.0.1:{d}".
CommandList codex_debug_flags(std::uint16_t debug_port);
// The two DevTools arguments and, when the inspector port is not 0, "--inspect=127.0.0.1:{i}".
CommandList codex_inspect_flag(std::uint16_t debug_port, std::uint16_t inspector_port);
// "--host-resolver-rules=MAP h1 127.0.0.1,MAP h2 127.0.0.1,..." over kFastStartupHosts.
std::string codex_host_resolver_rules();

// Executable form: the install's executable, then the flags.
CommandList codex_command_exe(const fs::path& app_dir, std::uint16_t debug_port);
CommandList codex_command_exe_inspect(const fs::path& app_dir, std::uint16_t debug_port, std::uint16_t inspector_port);
// Open form: "open", "-W", "-a", the app directory, "--args", then the flags.
CommandList codex_command_macos(const fs::path& app_dir, std::uint16_t debug_port);
CommandList codex_command_macos_inspect(const fs::path& app_dir, std::uint16_t debug_port, std::uint16_t inspector_port);
// Packaged form: none when the directory is not a packaged install.
std::optional<Packaged> codex_command_packaged(const fs::path& app_dir, std::uint16_t debug_port);
std::optional<Packaged> codex_command_packaged_inspect(const fs::path& app_dir, std::uint16_t debug_port,
                                                       std::uint16_t inspector_port);

// Quoting for one argument of a Windows command line (the rules its parser undoes).
std::string command_line_quote_arg(std::string_view text);
// Each text quoted, joined by one blank.
std::string command_line_join(const std::vector<std::string>& texts);
// Adds one quoted argument, after a blank when the string is not empty.
void packaged_arguments_append(Packaged& command, std::string_view argument);

// Removes, wherever they stand, the DevTools and inspector arguments.
void codex_command_strip_debug_flags(CommandList& command);
// The official login's form of a command: the DevTools arguments removed, and
// when that shortened the list and its last element is then exactly "--args",
// that element too.
void codex_command_strip_for_official(CommandList& command);

// Sets CODEX_HOME and CODEX_ELECTRON_USER_DATA_PATH and removes kChildEnvRemoved.
void codex_child_env(platform::SpawnOptions& options, const fs::path& codex_home, const fs::path& user_data_path);
// The child settings of the executable and open forms: output and errors to
// the null device, input inherited, no working directory.
platform::SpawnOptions codex_child_spawn_options();

}  // namespace vv::launcher
