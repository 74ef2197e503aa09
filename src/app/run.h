#pragma once
// launcher_run: the body of the launcher, with its three roads - helper-only
// mode, full mode with the guard, and the take-over of a running Codex app
// when another launcher holds the guard.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host.h"
#include "app/options.h"
#include "app/state.h"
#include "async/event.h"
#include "async/task.h"
#include "common/error.h"

namespace vv::app {

// What the run needs from its surroundings; tests replace the parts.
struct RunEnv {
    explicit RunEnv(Ports ports);
    // The areas' services; the host and the launcher state are built over them.
    Ports ports;
    // Builds the launcher host over a state (start-up's own host over `ports` by default).
    std::function<std::shared_ptr<LauncherHost>(const LauncherState&)> host_factory;
    // Set when the process is asked to end (SIGTERM): the run then stops its
    // tasks, releases the guard and returns success from wherever it waits.
    // The ports' own request by default.
    std::shared_ptr<async::Event> shutdown;
    // The processes of the Codex app a take-over serves: this user's
    // processes running from its app folder, whoever started them.
    std::function<std::vector<std::uint32_t>(const fs::path& app_dir)> app_pids;
};

async::Task<Status> launcher_run(std::vector<std::string> args, LauncherOptions options, RunEnv env);

// The OS code of the first operating-system error in the chain.
std::optional<std::int32_t> error_raw_os_code(const Error& e);

}  // namespace vv::app
