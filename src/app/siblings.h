#pragma once
// Sibling programs of the installation (the manager program, the launcher
// itself): found beside the running executable - or beside its origin when
// this is the runtime copy - never on PATH, and started detached with an
// argument vector.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vv::app {

namespace fs = std::filesystem;

fs::path sibling_program_path(std::string_view name);
fs::path sibling_program_path_resolve(const fs::path& exe, std::string_view name);
std::optional<fs::path> manager_app_path_macos(const fs::path& exe, std::string_view name);

// The started program's path as text, or "无法启动 {path}：{cause}".
Result<std::string> sibling_program_spawn(std::string_view name);
Result<std::string> sibling_program_spawn_with_args(std::string_view name, const std::vector<std::string>& args);

// "启动 VerorirOveruz 设置界面失败：{}" on failure.
Status manager_open();
// The manager with the single argument --onboarding; "启动 Vandrel 配置失败：{}" on failure.
Status manager_open_onboarding();

// The failure text of a wrapped start error: the outer text with the start
// error's message in place of {} (one message, as users see it).
Error wrap_start_error(std::string_view outer_template, const Error& cause);

}  // namespace vv::app
