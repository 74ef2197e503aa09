#pragma once
// The process entry: the one runtime, the panic hook, the asynchronous main,
// the fatal event and the exit codes (0 success, 1 error, 101 panic).
#include <string>
#include <string_view>
#include <vector>

#include "app/ports.h"
#include "async/task.h"
#include "common/error.h"

namespace vv::app {

inline constexpr int kExitPanic = 101;

// argc/argv to exit code.
int app_main_shim(int argc, char** argv);
// Builds the runtime and blocks on the asynchronous main; a panic escapes as an exception.
Status app_fn_main(std::vector<std::string> args);
// The run over the ports given (the program's own: app_ports()).
async::Task<Status> app_async_main(std::vector<std::string> args, Ports ports);

void launcher_panic_hook(std::string_view message, std::string_view location);
// The process's terminate handler: an exception that nothing caught (on a
// thread outside the runtime) is reported through the panic hook, then the
// process ends with kExitPanic.
[[noreturn]] void launcher_terminate_handler();
// Replaces every occurrence of the home folder (HOME, else USERPROFILE; longer
// than one byte) by "~".
std::string mask_home_dir(std::string_view text);
// "{message}" then, when there are causes, "\n\nCaused by:" and the causes.
std::string error_diagnostic(const Error& e);

}  // namespace vv::app
