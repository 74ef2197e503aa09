#pragma once
// Zed remote and worktrees, the desktop integrations and the user-script store
// behind their ports, and the computer-use guard's share of the launch.
#include <memory>

#include "app/ports.h"

namespace vv::app {

std::shared_ptr<ZedPort> make_zed_port();
std::shared_ptr<UserScriptPort> make_user_script_port();
std::shared_ptr<DesktopPort> make_desktop_port();
// The relay configuration's computer-use services (the desktop area's).
void install_computer_use_services();
// Finds the computer-use artefacts of the served Codex home before the launch
// and keeps them in core for the post-launch guard; nothing when the guard is off.
Task<Status> computer_use_prepare(std::shared_ptr<LauncherCore> core, settings::BackendSettings settings);

}  // namespace vv::app
