#pragma once
// Process and port probes of start-up, and the stale-instance recovery that
// the guard runs when its port is taken while no Codex runs.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace vv::app {

// Ids of running Codex desktop processes, ascending, without duplicates.
std::vector<std::uint32_t> codex_process_ids();
// The filter over a snapshot: an image named exactly "Codex.exe", or the
// executable of a packaged Codex app.
std::vector<std::uint32_t> codex_process_ids_filter(const std::vector<platform::ProcessEntry>& entries);
bool codex_packaged_path_match(std::string_view image_path);
// Ids of the processes whose executable lies in the app folder.
std::vector<std::uint32_t> codex_process_ids_in_app_dir(std::string_view app_path);

bool process_alive(std::uint32_t pid);
// Something answers on the DevTools port (the test instance's when one is
// configured), on 127.0.0.1 or else on ::1, each tried for 500 ms.
bool cdp_port_listening(std::uint16_t debug_port);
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
