#pragma once
// The launcher's services as a test scripts them: probes that answer what the
// test sets, an inspector start-up and a watchdog that count their runs.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "async/timer.h"
#include "launcher/process_state.h"
#include "platform/app_activation.h"

namespace vv::launcher {

// Services whose probes and neighbours answer as a test scripts them.
struct FakeServices {
    std::uint16_t free_port = 0;  // 0: the probe answers its preferred port
    bool cdp_listening = false;
    std::atomic<int> inspector_calls{0};
    std::atomic<int> inspector_port{-1};
    std::atomic<int> watchdogs_started{0}, watchdogs_ended{0};
    std::optional<std::uint32_t> activated_pid;
    std::string activated_args = "<none>";

    LauncherServices make() {
        LauncherServices s{
            .computer_use_artifacts_resolve = [](const fs::path&) -> Result<support::ComputerUseArtifacts> {
                return fail("no computer-use artefacts in this test");
            },
            .computer_use_sky_exports_patch = [](const fs::path&,
                                                 const support::ComputerUseArtifacts&) -> Result<std::optional<std::string>> {
                return std::optional<std::string>();
            },
            .work_browser_compat_startup = [this](std::uint16_t port, bool, bool) -> Task<void> {
                ++inspector_calls;
                inspector_port = port;
                co_return;
            },
            .bridge_watchdog = [this](BridgeWatchdogStart start) -> Task<void> {
                ++watchdogs_started;
                co_await start.stop.wait();
                co_await async::sleep_for(std::chrono::milliseconds(50));
                ++watchdogs_ended;
            },
            .loopback_free_port_near = [this](std::uint16_t p) { return free_port ? free_port : p; },
            .cdp_port_listening = [this](std::uint16_t) { return cdp_listening; },
            .packaged_app_activate = platform::packaged_app_activate,
        };
        if (activated_pid) {
            s.packaged_app_activate = [this](const std::string&, const std::string& args) -> Result<std::uint32_t> {
                activated_args = args;
                return *activated_pid;
            };
        }
        return s;
    }
    // The same, with the real loopback probes.
    LauncherServices with_real_probes() {
        LauncherServices s = make();
        s.loopback_free_port_near = loopback_free_port_near;
        s.cdp_port_listening = cdp_port_listening;
        return s;
    }
};

}  // namespace vv::launcher
