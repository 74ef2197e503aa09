#pragma once
// Process and port probes of start-up, and the stale-instance recovery that
// the guard runs when its port is taken while no Codex runs.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "launcher/process_state.h"
#include "platform/process.h"

namespace vv::app {

// The Codex process probes (codex_process_ids, codex_process_ids_in_app_dir
// and their filters) belong to the Codex launcher: launcher/watcher.h; whether
// a process runs is platform::process_alive (platform/process.h).

// Something answers on the DevTools port (the test instance's when one is
// configured), on 127.0.0.1 or else on ::1, each tried for 500 ms.
using launcher::cdp_port_listening;
// Recover when no Codex process runs and nothing answers on the DevTools port;
// logs launcher.stale_recovery_check.
bool launcher_stale_recovery_check(std::uint16_t debug_port);

// The executables that count as this program: the installed launcher (the
// origin when this process runs as the runtime copy) and the runtime copies in
// the data directory.
struct OwnPrograms {
    std::filesystem::path install;
    std::filesystem::path runtimes_dir;
};
OwnPrograms own_programs();
// Whether a snapshot entry is one of this program's leftover instances.
bool is_own_stale_instance(const platform::ProcessEntry& entry, const OwnPrograms& own, std::uint32_t uid);
// Ends (SIGTERM) every process of this user that runs this program's install or
// runtime copy, except this process and its ancestors. Waits for nothing.
void own_stale_instances_kill();

}  // namespace vv::app
