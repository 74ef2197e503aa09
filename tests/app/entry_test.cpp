// The asynchronous main's fatal event, the panic hook, the desktop entry
// check and the application's bridge operations over fake ports.
#include <gtest/gtest.h>

#include "app/bridge_hooks.h"
#include "app/entry.h"
#include "app/entrypoint.h"
#include "app/host.h"
#include "app/port_fakes.h"
#include "app/ports.h"
#include "app/state.h"
#include "desktop/entry.h"
#include "async/runtime.h"
#include "platform/fs.h"
#include "support/paths.h"
#include "testlib/fixtures.h"

namespace vv::app {
namespace {

using testlib::ScopedEnv;
using testlib::ScopedHome;

std::string log_of(const ScopedHome& h) { return testlib::read_text(h.data_dir() / "vandrel-vivaze.log"); }

class PortsFixture : public ::testing::Test {
protected:
    ScopedHome home_;
    Ports ports_ = app_ports();
    async::Runtime rt_{async::RuntimeOptions{.workers = 2, .blocking_threads = 1}};
};

TEST_F(PortsFixture, FatalEventCarriesModeAndPortsAsParsed) {
    // Every argument counts for the mode, option values included; a helper
    // that refuses to start fails the run.
    Ports ports = ports_;
    ports.helper = std::make_shared<testing::RefusingHelper>();
    auto r = rt_.block_on_for_tests(app_async_main({"vv", "--debug-port", "9300", "--app-path", "--helper-only"}, ports));
    ASSERT_FALSE(r);
    auto log = log_of(home_);
    EXPECT_NE(log.find("launcher.fatal [src/app/entry.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("mode=helper_only debug_port=9300 helper_port=57321 "
                       "message=unexpected call: helper.helper_only_bind_and_serve"),
              std::string::npos)
        << log;
}

TEST_F(PortsFixture, PanicHookMasksTheMessageNotTheLocation) {
    launcher_panic_hook(home_.path().string() + "/secret went wrong", "src/x.cpp:12");
    auto log = log_of(home_);
    EXPECT_NE(log.find("launcher.panic"), std::string::npos);
    EXPECT_NE(log.find("~/secret went wrong"), std::string::npos) << log;
    EXPECT_EQ(log.find(home_.path().string()), std::string::npos) << log;
    EXPECT_NE(log.find("src/x.cpp:12"), std::string::npos);
}

class FakeDesktop : public testing::RefusingDesktop {
public:
    std::optional<fs::path> desktop;
    std::optional<Error> install_error;
    int installs = 0;
    std::vector<std::string> opened;
    Result<fs::path> desktop_folder_path() override {
        if (!desktop) return fail("no desktop");
        return *desktop;
    }
    Status desktop_integration_install(EntryInstallOptions options) override {
        ++installs;
        if (install_error) return std::unexpected(*install_error);
        testlib::write_text(shortcut_folder_path(*this, options.shortcut_folder) / std::string(desktop::kShortcutFileName),
                            "link");
        return {};
    }
    Status shell_execute_open(std::string target) override {
        opened.push_back(target);
        return {};
    }
};

TEST_F(PortsFixture, EntrypointCheck) {
    auto desk = std::make_shared<FakeDesktop>();
    desk->desktop = home_.path() / "Desk";
    fs::path link = home_.path() / "Desk" / std::string(desktop::kShortcutFileName);

    auto installed = entrypoint_ensure(*desk, {});
    EXPECT_EQ(installed.status, "ok");
    EXPECT_EQ(installed.message, "入口已安装。");
    EXPECT_TRUE(installed.silent_shortcut.installed);
    EXPECT_EQ(installed.silent_shortcut.path, link.string());
    EXPECT_EQ(desk->installs, 1);

    auto present = entrypoint_ensure(*desk, {});
    EXPECT_EQ(present.message, "入口已存在。");
    EXPECT_EQ(desk->installs, 1);  // no second installation

    fs::remove(link);
    desk->install_error = Error("cause").context("桌面不可写");
    launcher_ensure_entrypoint(*desk);
    EXPECT_NE(log_of(home_).find("launcher.ensure_entrypoint"), std::string::npos);
    auto failed = entrypoint_ensure(*desk, {});
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.message, "桌面不可写");  // the top-level message only
    EXPECT_FALSE(failed.management_shortcut.installed);
    EXPECT_EQ(shortcut_state_to_json(failed.silent_shortcut).dump(), "{\"installed\":false,\"path\":\"" + link.string() + "\"}");
    EXPECT_EQ(shortcut_state_to_json(ShortcutState{}).dump(), "{\"installed\":false,\"path\":null}");
}

class FakeInjection : public testing::RefusingInjection {
public:
    std::vector<CdpTarget> targets;
    bool inject_ok = true;
    std::vector<std::string> evaluated;
    Task<Result<std::vector<CdpTarget>>> cdp_list_targets(std::uint16_t) override { co_return targets; }
    Result<CdpTarget> pick_injectable_target(const std::vector<CdpTarget>& t) override {
        if (t.empty()) return fail("No injectable page target found");
        return t.front();
    }
    Task<Status> inject(InjectionRequest request) override {
        if (!inject_ok) co_return std::unexpected(Error("cdp gone").context("injection failed"));
        request.on_page_chosen("ws://127.0.0.1:9229/devtools/page/P1");
        co_return Status{};
    }
    Task<Status> evaluate_in_page(std::string url, std::string expression) override {
        evaluated.push_back(url + " " + expression);
        co_return Status{};
    }
};

class FakeScripts : public testing::RefusingUserScripts {
public:
    std::string loader;
    Result<Json> user_scripts_list(const UserScriptStore&) override { return Json{{"enabled", true}}; }
    Result<std::string> user_scripts_build_loader(const UserScriptStore&) override { return loader; }
};

TEST_F(PortsFixture, BridgeOperationsOverFakePorts) {
    auto inj = std::make_shared<FakeInjection>();
    auto desk = std::make_shared<FakeDesktop>();
    auto scripts = std::make_shared<FakeScripts>();
    Ports p = ports_;
    p.injection = inj;
    p.desktop = desk;
    p.user_scripts = scripts;
    LauncherState state = launcher_state_new(p, std::nullopt);
    auto hooks = state.bridge_hooks;

    // DevTools: the id is checked and the URL opened as one argument.
    inj->targets = {CdpTarget{"ABC", "page", "Codex", "app://", "ws://x"}};
    hooks->set_devtools_port(9229);
    auto opened = rt_.block_on_for_tests(hooks->open_devtools());
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["target_id"], "ABC");
    EXPECT_EQ((*opened)["url"], "http://127.0.0.1:9229/devtools/inspector.html?ws=127.0.0.1:9229/devtools/page/ABC");
    EXPECT_EQ(desk->opened.size(), 1u);
    inj->targets = {CdpTarget{"../../x?y", "page", "Codex", "app://", "ws://x"}};
    EXPECT_FALSE(rt_.block_on_for_tests(hooks->open_devtools()));
    EXPECT_EQ(desk->opened.size(), 1u);  // nothing opened for a bad id
    inj->targets.clear();
    EXPECT_EQ(rt_.block_on_for_tests(hooks->open_devtools()).error().message(), "No injectable page target found");

    // Reload before any injection, or with a blank loader: nothing evaluated.
    scripts->loader = "run();";
    EXPECT_TRUE(rt_.block_on_for_tests(hooks->reload_user_scripts()));
    EXPECT_TRUE(inj->evaluated.empty());

    // A re-injection through the application's router records the page.
    auto hook = app_reinject_hook(p.injection, "/apps/Codex", state.bridge_hooks, state.thread_hooks, {});
    EXPECT_TRUE(rt_.block_on_for_tests(hook(9333, 57321)));
    EXPECT_EQ(hooks->devtools_port(), 9333);
    scripts->loader = " \n ";
    EXPECT_TRUE(rt_.block_on_for_tests(hooks->reload_user_scripts()));
    EXPECT_TRUE(inj->evaluated.empty());
    scripts->loader = "run();";
    EXPECT_TRUE(rt_.block_on_for_tests(hooks->reload_user_scripts()));
    EXPECT_EQ(inj->evaluated, (std::vector<std::string>{"ws://127.0.0.1:9229/devtools/page/P1 run();"}));

    inj->inject_ok = false;
    EXPECT_FALSE(rt_.block_on_for_tests(hook(9333, 57321)));
    auto log = log_of(home_);
    EXPECT_NE(log.find("launcher.bridge_reinject_failed"), std::string::npos);
    // The error's own text, without its causes.
    EXPECT_NE(log.find("debug_port=9333 helper_port=57321 message=injection failed\n"), std::string::npos) << log;

    auto status = rt_.block_on_for_tests(hooks->backend_status());
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["message"], "后端已连接");
}

// The page's status names the helper of this run where it listens; before it
// has bound, the port the served client's helper is configured on.
TEST_F(PortsFixture, BackendStatusReportsThePortTheHelperListensOn) {
    settings::CodexClientProfile profile;
    profile.appPath = "/apps/B";
    profile.codexHome = home_.path() / "b";
    profile.helperPort = 58123;
    struct {
        std::optional<settings::CodexClientProfile> profile;
        std::uint16_t bound;
        int reported;
    } cases[] = {
        {std::nullopt, 0, 57321},
        {profile, 0, 58123},
        {std::nullopt, 41122, 41122},
        {profile, 34223, 34223},
    };
    for (const auto& c : cases) {
        LauncherState state = launcher_state_new(ports_, c.profile);
        state.core->helper_listen_port->store(c.bound);
        auto status = rt_.block_on_for_tests(state.bridge_hooks->backend_status());
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["localService"]["port"], c.reported) << c.bound;
    }
}

}  // namespace
}  // namespace vv::app
