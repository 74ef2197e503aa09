#pragma once
// Zed remote and worktrees, the desktop integrations and the user-script store
// behind their ports.
#include "app/ports.h"

namespace vv::app {

void install_integrations(Ports& p);

}  // namespace vv::app
