// The thread store as the shipped program reaches it: the program's ports, the
// launcher state's thread hooks, the blocking pool, on a home made by the
// real Codex CLI.
#include <gtest/gtest.h>

#include "app/ports.h"
#include "app/state.h"
#include "app/thread_hooks.h"
#include "async/runtime.h"
#include "testlib/fixtures.h"
#include "threads/codex_home.h"

namespace vv::app {
namespace {

TEST(ThreadStoreWiring, DeleteUndoAndLookupsThroughTheHooks) {
    testlib::ScopedHome user;
    testlib::TempDir root;
    fs::path home = testing_codex::copy_home(root.path());
    auto threads = testing_codex::thread_ids_and_paths(home / "state_5.sqlite");
    ASSERT_FALSE(threads.empty());
    const auto before = testing_codex::snapshot_db(home / "state_5.sqlite");
    Ports ports = app_ports();
    settings::CodexClientProfile profile;
    profile.appPath = "/apps/codex";
    profile.codexHome = home;
    LauncherState state = launcher_state_new(ports, profile);
    EXPECT_EQ(state.thread_hooks->state_db_path, home / "state_5.sqlite");
    async::Runtime rt{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};

    auto deleted = rt.block_on_for_tests(state.thread_hooks->delete_session(ThreadRef{"local:" + threads[0].first, ""}));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, bridge::DeleteStatus::LocalDeleted) << deleted->message;
    EXPECT_FALSE(fs::exists(threads[0].second));
    auto key = rt.block_on_for_tests(state.thread_hooks->session_sort_key(ThreadRef{threads[0].first, ""}));
    EXPECT_EQ((*key)["message"], "Thread not found in local storage");

    auto undone = rt.block_on_for_tests(state.thread_hooks->undo_delete(deleted->undo_token.value_or("")));
    ASSERT_TRUE(undone);
    EXPECT_EQ(undone->status, bridge::DeleteStatus::Undone) << undone->message;
    EXPECT_EQ(testing_codex::snapshot_db(home / "state_5.sqlite"), before);
    EXPECT_TRUE(fs::exists(threads[0].second));

    auto keys = rt.block_on_for_tests(state.thread_hooks->session_sort_keys({ThreadRef{threads[0].first, ""}}));
    EXPECT_EQ((*keys)["sort_keys"].size(), 1u);
    auto exported = rt.block_on_for_tests(state.thread_hooks->export_session_markdown(ThreadRef{threads[0].first, ""}));
    EXPECT_EQ(exported->status, bridge::ExportStatus::Exported) << exported->message;
    auto usage = rt.block_on_for_tests(state.thread_hooks->session_usage_history(ThreadRef{threads[0].first, ""}));
    EXPECT_EQ((*usage)["status"], "ok");
}

TEST(SessionRepairWiring, TheInstalledRouteInspectsAndStarts) {
    testlib::ScopedHome user;
    testlib::TempDir root;
    fs::path home = testing_codex::copy_home(root.path());
    auto threads = testing_codex::thread_ids_and_paths(home / "state_5.sqlite");
    Ports ports = app_ports();
    settings::CodexClientProfile profile;
    profile.appPath = "/apps/codex";
    profile.codexHome = home;
    LauncherState state = launcher_state_new(ports, profile);
    launcher_state_install_session_repair_route(state, ports);
    auto route = state.core->current_session_repair_route();
    ASSERT_TRUE(route);
    Json ids = Json::array();
    for (auto& t : threads) ids.push_back(t.first);
    auto inspected = (*route)("/session-repair/inspect", Json{{"sessionIds", ids}});
    ASSERT_TRUE(inspected) << inspected.error().message();
    EXPECT_EQ((*inspected)["targetProvider"], "relay_a");
    for (auto& s : (*inspected)["sessions"]) EXPECT_EQ(s["state"], "ready");
    EXPECT_TRUE((*inspected)["job"].is_null());
    auto bad = (*route)("/session-repair/run", Json{{"mode", "all"}, {"sessionIds", Json::array({"a b"})}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "无效会话 ID");
    auto cleaned = ports.session_repair->codex_sqlite_sanitize_model_suffixes(home);
    ASSERT_TRUE(cleaned) << cleaned.error().message();
    EXPECT_EQ((*cleaned)["updated"], 0);
    EXPECT_EQ(ports.session_repair->session_repair_status_read_in(home)["state"], "idle");
}

}  // namespace
}  // namespace vv::app
