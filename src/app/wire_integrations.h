#pragma once
// Zed remote and worktrees, the desktop integrations and the user-script store
// behind their ports, and the computer-use guard after the launch.
#include <memory>

#include "app/ports.h"
#include "relay/neighbours.h"

namespace vv::app {

// `store`: what the settings (the default open strategy) are read through.
std::shared_ptr<ZedPort> make_zed_port(std::shared_ptr<const settings::Store> store);
std::shared_ptr<UserScriptPort> make_user_script_port();
std::shared_ptr<DesktopPort> make_desktop_port();
// The computer-use guard's edits of config.toml (the desktop area's), for the relay configuration.
std::shared_ptr<const relay::ComputerUseServices> make_computer_use_services();

}  // namespace vv::app
