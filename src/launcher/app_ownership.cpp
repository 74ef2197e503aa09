#include "launcher/app_ownership.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/port_owner.h"

namespace vv::launcher {

ListenerOwner devtools_listener_owner_of(const std::vector<ProcessSnapshotEntry>& snapshot,
                                         std::optional<std::uint32_t> listener, std::uint32_t launched_pid,
                                         const std::optional<fs::path>& app_dir) {
    ListenerOwner owner;
    if (!listener) return owner;
    owner.pid = *listener;
    std::map<std::uint32_t, const ProcessSnapshotEntry*> by_pid;
    for (const auto& e : snapshot) by_pid.emplace(e.pid, &e);
    auto found = by_pid.find(*listener);
    if (found == by_pid.end() || found->second->image_name.empty()) {
        owner.verdict = ListenerVerdict::Unknown;
        return owner;
    }
    owner.image = found->second->image_name;
    std::set<std::uint32_t> visited;
    for (const ProcessSnapshotEntry* e = found->second; e && visited.insert(e->pid).second;) {
        if (launched_pid != 0 && e->pid == launched_pid) {
            owner.verdict = ListenerVerdict::App;
            return owner;
        }
        if (app_dir && e->image_path && codex_path_in_app_dir(*e->image_path, *app_dir)) {
            owner.verdict = ListenerVerdict::App;
            return owner;
        }
        auto parent = by_pid.find(e->parent_pid);
        e = e->parent_pid != 0 && parent != by_pid.end() ? parent->second : nullptr;
    }
    owner.verdict = ListenerVerdict::Foreign;
    return owner;
}

Status devtools_port_owner_check(const LauncherProcessState& state, std::uint16_t port, std::optional<fs::path> app_dir) {
    auto listener = platform::tcp_listener_pid(port);
    if (!listener) return {};
    if (!app_dir) app_dir = state.current_app_dir();
    ListenerOwner owner = devtools_listener_owner_of(process_list_snapshot(), listener, state.launched_pid.load(), app_dir);
    switch (owner.verdict) {
        case ListenerVerdict::Nobody:
        case ListenerVerdict::App: return {};
        case ListenerVerdict::Foreign:
            return fail(fmt::format("DevTools port {} is held by {} (pid {}), not by the Codex app; the page bridge "
                                    "is not handed to it",
                                    port, owner.image, owner.pid));
        case ListenerVerdict::Unknown: break;
    }
    return fail(fmt::format("the listener on DevTools port {} (pid {}) cannot be identified; the page bridge is not "
                            "handed to it",
                            port, owner.pid));
}

}  // namespace vv::launcher
