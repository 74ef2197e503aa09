// The launch sequence as the shipped program wires it (the launch port of
// the program's ports over start-up's host): when the page runtime cannot be
// injected, the Codex child check decides between the degraded status and
// the failure that Codex ended after its start.
#include <gtest/gtest.h>

#include "app/host.h"
#include "app/ports.h"
#include "app/state.h"
#include "async/runtime.h"
#include "launcher/launch_sequence.h"
#include "launcher/launch_status.h"
#include "testlib/fixtures.h"

namespace vv::app {
namespace {

// Start-up's own host, with the steps that would start programs played here.
class NoPageHost : public AppLauncherHost {
public:
    NoPageHost(LauncherState state, Ports ports, std::optional<bool> check)
        : AppLauncherHost(std::move(state), std::move(ports)), check_(check) {}
    Task<Status> start_helper(std::uint16_t) override { co_return Status{}; }
    Task<Result<launcher::CodexLaunchOutcome>> launch_codex(fs::path, std::uint16_t, settings::BackendSettings) override {
        co_return launcher::Spawned{{"/apps/Codex/Codex"}, false, std::nullopt};
    }
    Task<bool> ensure_injection(std::uint16_t, std::uint16_t, fs::path) override { co_return false; }
    Task<std::optional<bool>> check_codex_child() override {
        ++checks;
        co_return check_;
    }
    Task<void> report_status(std::string) override { co_return; }
    int checks = 0;

private:
    std::optional<bool> check_;  // none: whether it runs cannot be told
};

TEST(LaunchWiring, AFailedInjectionAsksWhetherCodexStillRuns) {
    struct Case {
        std::optional<bool> check;
        const char* status;  // none: the launch fails
    } cases[] = {
        {true, "running_degraded"},
        {std::nullopt, "running_degraded"},
        {false, nullptr},
    };
    Ports ports = app_ports();
    async::Runtime rt{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
    for (const auto& c : cases) {
        testlib::ScopedHome home;
        auto settings = settings::backend_settings_deserialize(Json::parse(R"({
            "enhancementsEnabled": true,
            "relayProfiles": [{"id": "chat", "name": "Chat", "upstreamBaseUrl": "http://127.0.0.1:9/v1",
                               "apiKey": "sk-chat-12345678", "protocol": "chatCompletions", "relayMode": "pureApi"}],
            "activeRelayId": "chat", "relayProfilesEnabled": true,
            "activeSelection": {"kind": "relay", "profileId": "chat"}})"));
        ASSERT_TRUE(settings) << settings.error().chain_text();
        auto host = std::make_shared<NoPageHost>(launcher_state_new(ports, std::nullopt), ports, c.check);
        auto ctx = std::make_shared<LaunchContext>();
        ctx->settings = *settings;
        ctx->host = host;
        ctx->app_dir = "/apps/Codex";
        ctx->debug_port = 9222;
        ctx->helper_port = 57321;
        ctx->status_path = home.data_dir() / "latest-status.json";
        auto launched = rt.block_on_for_tests(ports.launch->launch_codex(ctx));
        EXPECT_EQ(host->checks, 1);
        if (c.status) {
            ASSERT_TRUE(launched) << launched.error().chain_text();
            auto written = launcher::launch_status_read(ctx->status_path);
            ASSERT_TRUE(written && *written);
            EXPECT_EQ((*written)->status, c.status);
        } else {
            ASSERT_FALSE(launched);
            EXPECT_EQ(launched.error().message(), launcher::kCodexExitedAfterLaunch);
            EXPECT_FALSE(ctx->codex_alive);
        }
    }
}

}  // namespace
}  // namespace vv::app
