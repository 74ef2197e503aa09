// Zed and worktrees, the desktop integrations and the user scripts as the
// shipped program reaches them: through the program's own ports.
#include <gtest/gtest.h>

#include "app/bridge_hooks.h"
#include "app/entrypoint.h"
#include "app/ports.h"
#include "launcher/host_process.h"
#include "app/state.h"
#include "async/runtime.h"
#include "desktop/entry.h"
#include "platform/process.h"
#include "testlib/fixtures.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using testlib::read_text;
using testlib::ScopedEnv;
using testlib::ScopedHome;
using testlib::write_text;

settings::BackendSettings guarded_settings(const std::string& selection) {
    auto s = settings::backend_settings_deserialize(Json::parse(R"({
        "vandrelOnboardingCompleted": true,
        "computerUseGuardEnabled": true,
        "relayProfiles": [{
            "id": "alpha", "name": "Relay alpha", "relayMode": "mixedApi", "officialMixApiKey": true,
            "protocol": "responses", "upstreamBaseUrl": "http://127.0.0.1:9/v1",
            "configContents": "model_provider = \"alpha\"\n\n[model_providers.alpha]\nbase_url = \"http://127.0.0.1:9/v1\"\n",
            "authContents": "{\"OPENAI_API_KEY\": \"sk-alpha-key-123456\"}"
        }],
        "activeRelayId": "alpha",
        "relayProfilesEnabled": true
    })"));
    EXPECT_TRUE(s.has_value());
    auto out = s ? *s : settings::settings_default();
    settings::settings_set_active_selection(
        out, selection == "official" ? settings::ActiveSelection::official_live() : settings::ActiveSelection::relay("alpha"));
    return out;
}

class Integrations : public ::testing::Test {
protected:
    Ports ports_ = app_ports();
    ScopedHome home_;
};

TEST_F(Integrations, ComputerUseGuardLetsEveryApplyThrough) {
    for (const char* selection : {"relay", "official"}) {
        SCOPED_TRACE(selection);
        auto applied = ports_.config->apply_selection(guarded_settings(selection), 57321, std::nullopt);
        ASSERT_TRUE(applied.has_value()) << applied.error().chain_text();
        const fs::path home = home_.path() / ".codex";
        std::string config = read_text(home / "config.toml");
        EXPECT_NE(config.find("[vandrel_vivaze.computer_use_guard]\nmarketplace = \"" +
                              (home / "vandrel-vivaze-plugins").string() + "\""),
                  std::string::npos)
            << config;
        EXPECT_TRUE(fs::exists(home / "vandrel-vivaze-plugins/marketplace.json"));
    }
}

TEST_F(Integrations, ComputerUseGuardBeforeAndAfterLaunch) {
    async::Runtime rt{async::RuntimeOptions{.workers = 2, .blocking_threads = 1}};
    auto state = launcher_state_new(ports_, std::nullopt);
    auto s = guarded_settings("relay");
    auto prepared = rt.block_on_for_tests(ports_.launch->computer_use_patch(state.core, s));
    ASSERT_TRUE(prepared) << prepared.error().chain_text();
    auto started = rt.block_on_for_tests(ports_.desktop->computer_use_guard_start(state.core, s));
    ASSERT_TRUE(started) << started.error().chain_text();
    // The guard's first check puts the marketplace in place; its stop ends it.
    const fs::path marketplace = home_.path() / ".codex/vandrel-vivaze-plugins/marketplace.json";
    for (int i = 0; i < 100 && !fs::exists(marketplace); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(marketplace));
    rt.block_on_for_tests(launcher::supervised_task_slot_stop(&state.core->process->computer_use_guard_task));
    s.computerUseGuardEnabled = false;
    EXPECT_TRUE(rt.block_on_for_tests(ports_.launch->computer_use_patch(state.core, s)));
}

TEST_F(Integrations, FirstStartInstallsTheDesktopEntries) {
    ScopedEnv desk("XDG_DESKTOP_DIR", std::nullopt);
    launcher_ensure_entrypoint(*ports_.desktop);
    std::string log = read_text(home_.data_dir() / "vandrel-vivaze.log");
    EXPECT_NE(log.find("launcher.ensure_entrypoint"), std::string::npos);
    EXPECT_NE(log.find("status=ok"), std::string::npos) << log;
    EXPECT_NE(log.find("入口已安装。"), std::string::npos) << log;
    const fs::path shortcut = home_.path() / "Desktop" / std::string(desktop::kShortcutFileName);
    ASSERT_TRUE(fs::exists(shortcut));
    auto run = platform::run_program("desktop-file-validate", {shortcut.string()});
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->status.success()) << run->stdout_bytes;
    EXPECT_TRUE(fs::exists(home_.path() / ".local/share/applications" / std::string(desktop::kUrlHandlerFileName)));
    EXPECT_EQ(entrypoint_ensure(*ports_.desktop, {}).message, "入口已存在。");
}

TEST_F(Integrations, UserScriptsOfTheLauncherState) {
    auto state = launcher_state_new(ports_, std::nullopt);
    const auto& store = state.bridge_hooks->user_script_store;
    write_text(store.user_dir / "hello.js", "window.__hello = 1;");
    auto list = ports_.user_scripts->user_scripts_list(store);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ((*list)["scripts"].size(), 1u);
    EXPECT_EQ((*list)["scripts"][0]["key"], "user:hello.js");
    auto loader = ports_.user_scripts->user_scripts_build_loader(store);
    ASSERT_TRUE(loader);
    EXPECT_NE(loader->find("window.__hello = 1;"), std::string::npos);
    ASSERT_TRUE(ports_.user_scripts->user_scripts_set_enabled(store, false));
    EXPECT_EQ(ports_.user_scripts->user_scripts_build_loader(store).value_or("x"), "");
}

TEST_F(Integrations, ZedAndWorktreesOfTheCodexHome) {
    const fs::path bin = home_.path() / "bin";
    write_text(bin / "zed", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/zed-args\"\n");
    fs::permissions(bin / "zed", fs::perms::owner_all);
    ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    write_text(home_.path() / ".codex/.codex-global-state.json",
               R"({"remoteConnections": [{"id": "dev", "host": "devbox", "user": "me"}]})");

    auto remembered = ports_.zed->zed_remote_remember_project(Json{{"hostId", "dev"}, {"path", "/srv/app"}});
    ASSERT_TRUE(remembered) << remembered.error().message();
    EXPECT_TRUE(fs::exists(home_.data_dir() / "zed_remote_projects.json"));
    auto opened = ports_.zed->open_in_zed_remote(
        Json{{"hostId", "dev"}, {"path", "/srv/app/src"}, {"remoteProjectId", (*remembered)["project"]["id"]}});
    ASSERT_TRUE(opened) << opened.error().message();
    // The settings' default strategy: add to the focused workspace.
    EXPECT_EQ(read_text(home_.path() / "zed-args"), "--add\nssh://me@devbox/srv/app/src\n");

    const fs::path repo = home_.path() / "repo";
    fs::create_directories(repo);
    ASSERT_TRUE(platform::run_program("git", {"-C", repo.string(), "init", "-q", "-b", "main"}));
    auto defaults = ports_.zed->upstream_worktree_defaults(Json{{"repoPath", repo.string()}});
    ASSERT_TRUE(defaults) << defaults.error().message();
    EXPECT_EQ((*defaults)["repoRoot"], repo.string());
    auto no_remote = ports_.zed->prepare_upstream_worktree(Json{{"repoPath", repo.string()}, {"baseBranch", "main"}});
    ASSERT_FALSE(no_remote);
    EXPECT_EQ(no_remote.error().message(), "Remote is required");
    EXPECT_EQ((*ports_.zed->upstream_worktree_status())["gitAvailable"], true);
}

}  // namespace
}  // namespace vv::app
