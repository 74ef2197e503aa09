#pragma once
// Zed remote and worktrees, the desktop integrations and the user-script store
// behind their ports, and the computer-use guard after the launch.
#include <memory>

#include "app/ports.h"

namespace vv::app {

std::shared_ptr<ZedPort> make_zed_port();
std::shared_ptr<UserScriptPort> make_user_script_port();
std::shared_ptr<DesktopPort> make_desktop_port();
// The relay configuration's computer-use services (the desktop area's).
void install_computer_use_services();

}  // namespace vv::app
