#pragma once
// The loopback ports a launch uses for the Codex app's DevTools and for the
// helper. A port the user asked for on the command line is a promise: it is
// used as it is, or the start fails with a message naming the port and the
// program that holds it. A port the program chose itself (the default, or a
// test instance's) gives way to a free one when it is busy, and the move is
// logged, so the launch and every later step use the port the app was given.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vv::launcher {

enum class PortOrigin { Chosen, CommandLine };

// Who holds a busy port, for the message: an image name and a process id.
struct PortHolder {
    std::string image;
    std::uint32_t pid = 0;
};

struct PortProbes {
    // The port itself when it can be bound, else another free one (0: none).
    std::function<std::uint16_t(std::uint16_t preferred)> free_port_near;
    std::function<std::optional<PortHolder>(std::uint16_t port)> holder_of;
};
// The loopback probe and the platform's listener lookup.
PortProbes port_probes_default();

// `flag` names the command-line option the port belongs to ("--debug-port",
// "--helper-port"); it appears in the message and in the move event.
Result<std::uint16_t> launcher_port_choose(std::string_view flag, std::uint16_t requested, PortOrigin origin,
                                           const PortProbes& probes = port_probes_default());

}  // namespace vv::launcher
