#pragma once
// What a start or take-over of the Codex app produced: the launch record the
// launch sequence keeps and the wait and terminate operations work from.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vv::launcher {

// The app was started as a child program of the launcher.
struct Spawned {
    std::vector<std::string> command;      // program first, then the arguments
    bool via_macos_open = false;           // the macOS `open` form
    std::optional<bool> skip_macos_quit;   // open form: false; executable form: absent
    friend bool operator==(const Spawned&, const Spawned&) = default;
};

// The app was activated as an installed packaged application. Before the
// activation this is the packaged command (no process id yet).
struct Packaged {
    std::string app_user_model_id;
    std::string arguments;                  // every argument in one command-line string
    std::optional<std::uint32_t> process_id;
    friend bool operator==(const Packaged&, const Packaged&) = default;
};

using CodexLaunchOutcome = std::variant<Spawned, Packaged>;

}  // namespace vv::launcher
