#pragma once
// Installs the model catalogue: the catalogue port behind the bridge's model
// catalogue paths and the catalogue rules the Codex configuration writer uses.
#include "app/ports.h"

namespace vv::app {

void install_catalog(Ports& p);

}  // namespace vv::app
