#pragma once
// Whether the process listening on a DevTools port is the Codex app this
// launcher serves. The page bridge answers the page's calls with the
// launcher's powers (thread edits, settings, programs started), so it is
// handed only to the app: never to whatever else holds the port.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "launcher/process_state.h"
#include "launcher/watcher.h"

namespace vv::launcher {

enum class ListenerVerdict {
    Nobody,   // nothing listens on the port
    App,      // the launched app, or a process of the Codex app directory
    Foreign,  // another program
    Unknown,  // a listener this launcher cannot see (another user's process)
};

struct ListenerOwner {
    ListenerVerdict verdict = ListenerVerdict::Nobody;
    std::uint32_t pid = 0;
    std::string image;  // the listener's image name, when known
};

// The decision over a snapshot: the listener belongs to the app when it, or
// one of its ancestors, is the process the launch started, or runs from the
// Codex app directory (an app another launcher started, or one that handed
// its start over to a running copy). Ancestors are followed until the chain
// ends or loops.
ListenerOwner devtools_listener_owner_of(const std::vector<ProcessSnapshotEntry>& snapshot,
                                         std::optional<std::uint32_t> listener, std::uint32_t launched_pid,
                                         const std::optional<fs::path>& app_dir);

// Fresh facts for the port: its listener, a snapshot, the launched process of
// the state and the app directory (the one given, else the state's last
// launch's). Success when nothing listens (the target query then fails on its
// own) or the app does; an error naming the holder otherwise.
Status devtools_port_owner_check(const LauncherProcessState& state, std::uint16_t port,
                                 std::optional<fs::path> app_dir = std::nullopt);

}  // namespace vv::launcher
