#pragma once
// The Codex thread store, and provider sync with session repair and the
// model-suffix cleaner, behind their ports.
#include <memory>

#include "app/ports.h"

namespace vv::app {

std::shared_ptr<ThreadStorePort> make_thread_store_port();
// Its Codex home's database list comes from the thread store.
std::shared_ptr<SessionRepairPort> make_session_repair_port();

}  // namespace vv::app
