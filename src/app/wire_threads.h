#pragma once
#include "app/ports.h"

namespace vv::app {

// The thread store, and the Codex home's database list for every caller.
void install_threads(Ports& p);
// Provider sync, session repair and the model-suffix cleaner.
void install_provider_sync(Ports& p);

}  // namespace vv::app
