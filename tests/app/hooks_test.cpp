// The application's hooks and helpers: masking, diagnostics, the session
// repair route parser, DevTools URLs, gateway URLs, the router's client
// profile context, the thread hooks' database list and failure texts.
#include <gtest/gtest.h>

#include "app/bridge_hooks.h"
#include "app/entry.h"
#include "app/host.h"
#include "app/ports.h"
#include "app/router.h"
#include "app/state.h"
#include "app/thread_hooks.h"
#include "app/port_fakes.h"
#include "async/runtime.h"
#include "bridge/settings_hooks.h"
#include "platform/fs.h"
#include "support/paths.h"
#include "testlib/fixtures.h"

namespace vv::app {
namespace {

using testlib::ScopedEnv;
using testlib::ScopedHome;

TEST(MaskHomeDir, Table) {
    struct Case {
        std::optional<std::string> home, profile;
        std::string in, out;
    } cases[] = {
        {"C:\\Users\\ab", std::nullopt, "open C:\\Users\\ab\\x and C:\\Users\\abc", "open ~\\x and ~c"},
        {"", "C:\\Users\\ab", "C:\\Users\\ab\\x", "C:\\Users\\ab\\x"},  // HOME set (empty) wins
        {std::nullopt, "C", "C:\\x", "C:\\x"},                            // one byte: nothing masked
        {std::nullopt, "/home/u", "/home/u/a /home/u", "~/a ~"},
        {std::nullopt, std::nullopt, "/home/u/a", "/home/u/a"},
        {"/home/u", std::nullopt, "/home/u/home/u", "~~"},
    };
    for (const auto& c : cases) {
        ScopedEnv h("HOME", c.home);
        ScopedEnv p("USERPROFILE", c.profile);
        EXPECT_EQ(mask_home_dir(c.in), c.out) << c.in;
    }
}

TEST(ErrorDiagnostic, CausesUnderTheirHeading) {
    EXPECT_EQ(error_diagnostic(Error("alone")), "alone");
    EXPECT_EQ(error_diagnostic(Error("inner").context("outer")), "outer\n\nCaused by:\n    inner");
    EXPECT_EQ(error_diagnostic(Error("c").context("b").context("a")), "a\n\nCaused by:\n    0: b\n    1: c");
}

using testing::RefusingSessionRepair;
using testing::RefusingThreadStore;

class FakeRepair : public RefusingSessionRepair {
public:
    std::string last;
    Result<Json> start_session_repair(fs::path, std::string scope, std::vector<std::string> ids) override {
        last = "run:" + scope + ":" + std::to_string(ids.size());
        return Json{{"state", "running"}};
    }
    Result<Json> inspect_session_repair(fs::path, std::vector<std::string> ids) override {
        last = "inspect:" + std::to_string(ids.size());
        return Json{{"sessions", ids.size()}};
    }
};

class WithPorts : public ::testing::Test {
protected:
    Ports ports_ = app_ports();
};

TEST(SessionRepairRoute, Parse) {
    auto repair = std::make_shared<FakeRepair>();
    Json ids500 = Json::array(), ids501 = Json::array();
    for (int i = 0; i < 500; ++i) ids500.push_back("s" + std::to_string(i));
    ids501 = ids500;
    ids501.push_back("one more");
    struct Case {
        std::string path;
        Json body;
        std::string error;  // empty: success
        std::string seen;
    } cases[] = {
        {"/session-repair/run", Json{{"sessionIds", ids500}}, "", "run:session:500"},
        {"/session-repair/inspect", Json{{"sessionIds", ids501}}, "too many session ids", ""},
        {"/elsewhere", Json{{"sessionIds", ids501}}, "too many session ids", ""},
        {"/elsewhere", Json::object(), "unknown repair route", ""},
        {"/session-repair/run", Json{{"sessionIds", "x"}}, "invalid type: string \"x\", expected a sequence", ""},
        {"/session-repair/run", Json{{"sessionIds", Json::array({1})}}, "invalid type: integer `1`, expected a string", ""},
        {"/session-repair/run", Json{{"mode", 1}}, "", "run:session:0"},
        {"/session-repair/run", Json{{"mode", "all"}}, "", "run:all:0"},
        {"/session-repair/run", Json{{"mode", "ALL"}}, "invalid repair mode", ""},
        {"/session-repair/inspect", Json{{"mode", "ALL"}}, "", "inspect:0"},
        {"/session-repair/run", Json::array(), "", "run:session:0"},
    };
    for (const auto& c : cases) {
        repair->last.clear();
        auto r = session_repair_route_parse(*repair, "/codex", c.path, c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.path << " " << c.body.dump();
            EXPECT_EQ(repair->last, c.seen) << c.body.dump();
        } else {
            ASSERT_FALSE(r) << c.path << " " << c.body.dump();
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(DevtoolsUrl, TargetIdIsCheckedAndEncoded) {
    auto ok = devtools_inspector_url(9229, "ABC");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "http://127.0.0.1:9229/devtools/inspector.html?ws=127.0.0.1:9229/devtools/page/ABC");
    EXPECT_TRUE(devtools_inspector_url(9229, "a-b_C9"));
    for (std::string bad : {"", "a/b", "x&y=1", "../../json", "a b", "id\"><script>", "é"})
        EXPECT_FALSE(devtools_inspector_url(9229, bad)) << bad;
}

TEST(GatewayStatsUrl, PathTable) {
    struct Case {
        std::string base, url;
    } cases[] = {
        {"https://gw.example/v1/", "https://gw.example/v1/session-stats?session_id=s+1"},
        {"https://gw.example/api", "https://gw.example/api/v1/session-stats?session_id=s+1"},
        {"https://gw.example/api/v1/v1/", "https://gw.example/api/v1/session-stats?session_id=s+1"},
        {"https://gw.example/x?old=1", "https://gw.example/x/v1/session-stats?session_id=s+1"},
    };
    for (const auto& c : cases) {
        auto u = composer_gateway_stats_url(c.base, "s 1");
        ASSERT_TRUE(u) << c.base;
        EXPECT_EQ(*u, c.url);
    }
    EXPECT_FALSE(composer_gateway_stats_url("http://gw.example/", "s"));  // https only
}

class FakeCandidates : public RefusingSessionRepair {
public:
    std::vector<fs::path> codex_state_db_candidates(const fs::path& home) override {
        return {home / "sqlite" / "codex-dev.db", home / "." / "state_5.sqlite", home / "sqlite" / "b.db"};
    }
};

TEST(ThreadHooks, ThreadStoreDatabasesListTheResolvedOneOnceAndFirst) {
    AppLauncherHooks hooks(std::make_shared<RefusingThreadStore>(), std::make_shared<FakeCandidates>(), "/h",
                           "/h/state_5.sqlite", "/d/backups");
    EXPECT_EQ(thread_store_databases(hooks), (std::vector<fs::path>{"/h/state_5.sqlite", "/h/sqlite/codex-dev.db",
                                                                    "/h/sqlite/b.db"}));
}

class PanickingThreads : public RefusingThreadStore {
public:
    Result<DeleteResult> delete_thread_everywhere(ThreadStore, ThreadRef) override {
        throw std::runtime_error("store exploded");
    }
};

TEST(ThreadHooks, TaskFailureTexts) {
    async::Runtime rt{async::RuntimeOptions{.workers = 2, .blocking_threads = 1}};
    auto hooks = std::make_shared<AppLauncherHooks>(std::make_shared<PanickingThreads>(),
                                                    std::make_shared<RefusingSessionRepair>(), "/h",
                                                    "/h/state_5.sqlite", "/d/backups");
    auto r = rt.block_on_for_tests(hooks->delete_session(ThreadRef{"s", "t"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "delete task failed: blocking task panicked: store exploded");
    // The store's own failure passes through without the task's words.
    auto undo = rt.block_on_for_tests(hooks->undo_delete("tok"));
    ASSERT_FALSE(undo);
    EXPECT_EQ(undo.error().message(), "unexpected call: threads.restore_thread_backup");
}

TEST_F(WithPorts, RouterClientProfileContextAndDevtoolsPort) {
    ScopedHome home;
    auto s = settings::settings_default();
    settings::CodexClientProfile p;
    p.appPath = "/apps/B";
    p.codexHome = home.path() / "b";
    p.activeSelection = settings::ActiveSelection::relay("default");
    s.codexClientProfiles.push_back(p);
    settings::settings_set_active_selection(s, settings::ActiveSelection::official_live());
    ASSERT_TRUE(ports_.settings_store->save(*support::settings_file_path(), s));

    LauncherState with = launcher_state_new(ports_, p);
    auto router = app_bridge_router(9333, with.bridge_hooks, with.thread_hooks, "/apps/B");
    EXPECT_EQ(with.bridge_hooks->devtools_port(), 9333);
    auto settings_of = [](const BridgeRouter& r) { return dynamic_cast<const bridge::CoreSettingsHooks*>(r.settings.get()); };
    ASSERT_TRUE(settings_of(router));
    EXPECT_EQ(settings_of(router)->client_profile_app_path, std::optional<std::string>("/apps/B"));
    auto seen = settings_of(router)->read();
    ASSERT_TRUE(seen);
    EXPECT_EQ(settings::settings_effective_selection(*seen), settings::ActiveSelection::relay("default"));
    EXPECT_EQ(with.thread_hooks->codex_home_path, home.path() / "b");

    LauncherState plain = launcher_state_new(ports_, std::nullopt);
    auto global = app_bridge_router(9229, plain.bridge_hooks, plain.thread_hooks, "/apps/A");
    EXPECT_FALSE(settings_of(global)->client_profile_app_path);
    EXPECT_EQ(settings_of(global)->codex_app_path, fs::path("/apps/A"));
    EXPECT_EQ(settings::settings_effective_selection(*settings_of(global)->read()),
              settings::ActiveSelection::official_live());

    // The profile removed from the settings: its operations refuse the global selection.
    s.codexClientProfiles.clear();
    ASSERT_TRUE(ports_.settings_store->save(*support::settings_file_path(), s));
    auto gone = settings_of(router)->read();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), kProfileMissing);
    EXPECT_EQ(client_profile_settings_load(*ports_.settings_store, p).error().message(), kProfileMissing);
}

TEST_F(WithPorts, LauncherStatePathsWithoutAProfile) {
    ScopedHome home;
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv codex("CODEX_HOME", (home.path() / "ch").string());
    LauncherState s = launcher_state_new(ports_, std::nullopt);
    EXPECT_EQ(s.thread_hooks->codex_home_path, home.path() / "ch");
    EXPECT_EQ(s.thread_hooks->backups_dir, home.data_dir() / "backups");
    EXPECT_FALSE(s.core->client_profile);
    EXPECT_FALSE(s.bridge_hooks->client_profile);
    EXPECT_EQ(s.bridge_hooks->devtools_port(), 9229);
    EXPECT_EQ(s.bridge_hooks->user_script_store.user_dir, home.path() / ".config" / "VerorirOveruz" / "user_scripts");
    launcher_state_install_session_repair_route(s, ports_);
    auto first = s.core->current_session_repair_route();
    launcher_state_install_session_repair_route(s, ports_);
    EXPECT_NE(s.core->current_session_repair_route(), first);  // the second replaces the first
    EXPECT_FALSE(testlib::read_text(home.data_dir() / "x").size());  // nothing created
    EXPECT_FALSE(platform::exists(home.data_dir()));
}

TEST_F(WithPorts, HostResolveProfileWithRepairFlagNeverWritesBack) {
    ScopedHome home;
    auto s = settings::settings_default();
    s.providerSyncEnabled = false;
    ASSERT_TRUE(ports_.settings_store->save(*support::settings_file_path(), s));
    std::string before = testlib::read_text(*support::settings_file_path());
    LauncherState state = launcher_state_new(ports_, std::nullopt);
    state.repair_recent_sessions = true;
    auto host = launcher_host_new(state, ports_);
    async::Runtime rt{async::RuntimeOptions{.workers = 2, .blocking_threads = 1}};
    auto r = rt.block_on_for_tests(host->resolve_profile());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->providerSyncEnabled);
    EXPECT_EQ(testlib::read_text(*support::settings_file_path()), before);
    rt.block_on_for_tests(host->stop_background_tasks(0));  // nothing started: returns at once
}

}  // namespace
}  // namespace vv::app
