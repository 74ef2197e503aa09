#pragma once
// The part of the shared launcher state that starting and controlling the
// Codex app works on: the client profile this run serves, the launched child
// and its app directory, the once-per-launch exit report, the supervised
// background tasks, the re-injection hook, and the services of the
// neighbouring areas these operations call (handed over by whoever composes
// the run: the program's composition root, or a test).
//
// Built once per launcher run and shared by reference counting.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/mutex.h"
#include "async/oneshot.h"
#include "async/spawn.h"
#include "async/task.h"
#include "common/error.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "support/computer_use_artifacts.h"

namespace vv::launcher {

namespace fs = std::filesystem;
using async::Task;

// A spawned task and the sending end of its stop signal. Stopping it sends
// the signal and waits for the task to end, whatever its outcome.
using SupervisedTask = async::StoppableTask;
using TaskSlot = async::AsyncMutexed<std::optional<SupervisedTask>>;

// Re-injects the page runtime through the application (DevTools port, helper port).
using ReinjectHook = std::function<Task<bool>(std::uint16_t debug_port, std::uint16_t helper_port)>;

// What a new bridge watchdog is started with.
struct BridgeWatchdogStart {
    std::optional<settings::CodexClientProfile> client_paths;
    async::StopToken stop;
    std::shared_ptr<const ReinjectHook> reinject_hook;
    std::uint16_t debug_port = 0;
    std::uint16_t helper_port = 0;
};

// One service the composition hands over. It has no empty state and no
// default, so a composition that leaves one out does not compile.
template <class Sig>
class Service;
template <class R, class... A>
class Service<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, Service> && std::is_invocable_r_v<R, F&, A...>)
    Service(F f) : f_(std::move(f)) {}
    R operator()(A... args) const { return f_(std::forward<A>(args)...); }

private:
    std::function<R(A...)> f_;
};

// The services of the neighbouring areas that these operations call. Every
// one is required: the program's composition root builds the real ones, a
// test or tool passes its own.
struct LauncherServices {
    // The computer-use artefacts of a Codex home (the desktop integrations find them).
    Service<Result<support::ComputerUseArtifacts>(const fs::path& codex_home)> computer_use_artifacts_resolve;
    Service<Result<std::optional<std::string>>(const fs::path& codex_home,
                                               const support::ComputerUseArtifacts& artifacts)>
        computer_use_sky_exports_patch;
    // The work on the app's main-process inspector after a start (the native-menu
    // localiser, the work-browser check), or none where the composition carries
    // no such work: the app is then started without an inspector port, since an
    // open inspector lets any local process run code in the app's main process.
    std::optional<Service<Task<void>(std::uint16_t inspector_port, bool native_menu, bool gateway_relay)>>
        work_browser_compat_startup;
    // The bridge watchdog task body (the DevTools client's); it ends when its stop signal arrives.
    Service<Task<void>(BridgeWatchdogStart)> bridge_watchdog;
    // Loopback probes (start-up's): this module's own below, or a test's.
    Service<std::uint16_t(std::uint16_t preferred)> loopback_free_port_near;
    Service<bool(std::uint16_t debug_port)> cdp_port_listening;
    // Packaged-app activation (the platform's).
    Service<Result<std::uint32_t>(const std::string& app_user_model_id, const std::string& arguments)>
        packaged_app_activate;
};

struct LauncherProcessState {
    LauncherProcessState(std::optional<settings::CodexClientProfile> client_profile, LauncherServices services);

    const std::optional<settings::CodexClientProfile> codex_client_profile;
    const LauncherServices services;

    async::AsyncMutexed<std::optional<platform::ChildProcess>> codex_child;
    std::atomic<bool> codex_child_exit_reported{false};
    // The process the last launch started (the child, or the packaged app's
    // process); 0 before a launch. Its DevTools listener is the one trusted.
    std::atomic<std::uint32_t> launched_pid{0};

    TaskSlot helper_server_task;
    TaskSlot bridge_watchdog_task;
    TaskSlot computer_use_guard_task;
    async::AsyncMutexed<std::optional<support::ComputerUseArtifacts>> computer_use_artifacts;

    std::optional<fs::path> current_app_dir() const;
    void set_app_dir(fs::path dir);
    std::shared_ptr<const ReinjectHook> current_reinject_hook() const;
    // shared_slot_replace: the previous hook is released.
    void set_reinject_hook(ReinjectHook hook);
    // A child handle let go of without waiting for it; reaped once it has ended.
    void release_child(platform::ChildProcess child);
    void reap_released_children();

private:
    mutable std::mutex app_dir_m_;
    std::optional<fs::path> codex_app_dir_;
    mutable std::mutex hook_m_;
    std::shared_ptr<const ReinjectHook> reinject_hook_;
    std::mutex released_m_;
    std::vector<platform::ChildProcess> released_;
};

// ---- loopback probes ---------------------------------------------------------------------

// 0 gives 0; the port itself when 127.0.0.1 can bind it (as a listener binds:
// connections still closing there do not count); else a port the system
// assigns on 127.0.0.1; else 0. Blocking.
std::uint16_t loopback_free_port_near(std::uint16_t preferred);
// Something accepts a connection on exactly this DevTools port (the one the
// app is started with) on 127.0.0.1, else on ::1, each tried for at most
// 500 ms. Blocking.
bool cdp_port_listening(std::uint16_t port);
// A TCP connection to the address and port succeeds within the limit.
bool loopback_connects(const std::string& address, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace vv::launcher
