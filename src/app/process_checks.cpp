#include "app/process_checks.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include "app/names.h"
#include "app/runtime_copy.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "launcher/watcher.h"
#include "platform/port_owner.h"
#include "support/codex_home.h"
#include "support/event_log.h"
#include "support/paths.h"

namespace vv::app {


namespace {

std::vector<platform::ProcessEntry> snapshot() {
    auto snap = platform::process_snapshot();
    if (!snap) return {};
    return std::move(*snap);
}

}  // namespace

bool launcher_stale_recovery_check(std::uint16_t debug_port) {
    bool has_codex = !launcher::codex_process_ids().empty();
    bool cdp = cdp_port_listening(debug_port);
    bool recover = !has_codex && !cdp;
    (void)support::log_event("launcher.stale_recovery_check", Json{{"debug_port", debug_port},
                                                                   {"has_codex_process", has_codex},
                                                                   {"cdp_listening", cdp},
                                                                   {"recover", recover}});
    return recover;
}

OwnPrograms own_programs() {
    OwnPrograms own;
    if (auto exe = platform::current_executable()) {
        own.install = *exe;
        if (auto origin = runtime_origin_path(*exe)) own.install = *origin;
        if (auto canon = platform::canonical_path(own.install)) own.install = *canon;
    }
    if (auto data = support::app_data_dir()) own.runtimes_dir = *data / "runtimes";
    return own;
}

bool is_own_stale_instance(const platform::ProcessEntry& entry, const OwnPrograms& own, std::uint32_t uid) {
    if (!platform::is_launcher_image_name(entry.image_name) || entry.image_path.empty()) return false;
    // Only the user's own processes, and only those running this very program:
    // another program that happens to have the same name is left alone.
    auto owner = platform::process_owner_uid(entry.pid);
    if (!owner || *owner != uid) return false;
    const auto& image = entry.image_path;
    if (!own.install.empty() && image == own.install) return true;
    if (!own.runtimes_dir.empty() && image.parent_path().parent_path() == own.runtimes_dir &&
        text::to_lower_ascii(image.filename().string()) == text::to_lower_ascii(exe_file_name(kRuntimeProgram)))
        return true;
    return false;
}

void own_stale_instances_kill() {
    auto entries = snapshot();
    std::uint32_t self = platform::process_id();
    std::map<std::uint32_t, std::uint32_t> parent;
    for (const auto& e : entries) parent[e.pid] = e.parent_pid;
    std::set<std::uint32_t> protect;
    for (std::uint32_t id = self; id != 0 && !protect.contains(id);) {
        protect.insert(id);
        auto it = parent.find(id);
        if (it == parent.end()) break;
        id = it->second;
    }
    OwnPrograms own = own_programs();
    std::uint32_t uid = platform::current_user_id();
    for (const auto& e : entries) {
        if (protect.contains(e.pid)) continue;
        if (is_own_stale_instance(e, own, uid)) (void)platform::process_terminate_by_id(e.pid);
    }
}

}  // namespace vv::app
