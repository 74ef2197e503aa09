// The dispatcher over recording hooks: which operation each path reaches
// with which arguments, what the page gets back, and what is logged.
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "bridge/dispatcher.h"
#include "bridge/router.h"
#include "bridge/fakes.h"
#include "bridge/route_helpers.h"
#include "testlib/fixtures.h"

namespace vv::bridge {
namespace {

using testing::FakeRouter;

class DispatcherTest : public ::testing::Test {
protected:
    Json dispatch(const FakeRouter& f, std::string path, Json payload) {
        return rt_.block_on_for_tests(dispatch_bridge_request(f.router(), std::move(path), std::move(payload)));
    }
    std::string log() const { return testlib::read_text(home_.data_dir() / "vandrel-vivaze.log"); }

    testlib::ScopedHome home_;
    async::Runtime rt_{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
};

struct PathCase {
    const char* path;
    const char* payload;
    std::vector<std::string> calls;
};

TEST_F(DispatcherTest, EveryPathReachesItsOperationWithItsArguments) {
    const PathCase cases[] = {
        {"/settings/get", "{}", {"get_settings()", "codex_app_version()"}},
        {"/settings/set", R"({"codexAppFastStartup":true})", {R"(set_settings({"codexAppFastStartup":true}))", "codex_app_version()"}},
        {"/composer-gateway-stats", R"({"session_id":"  local:abc  "})", {"composer_gateway_stats(abc)"}},
        {"/user-scripts/list", "{}", {"list_user_scripts()"}},
        {"/user-scripts/set-enabled", R"({"enabled":false})", {"set_user_scripts_enabled(false)"}},
        {"/user-scripts/set-script-enabled", R"({"key":"k1","enabled":false})", {"set_user_script_enabled(k1,false)"}},
        {"/user-scripts/delete", R"({"key":"k2"})", {"delete_user_script(k2)"}},
        {"/user-scripts/reload", "{}", {"reload_user_scripts()"}},
        {"/devtools/open", "{}", {"open_devtools()"}},
        {"/manager/open", "{}", {"open_manager()"}},
        {"/backend/status", "{}", {"backend_status()"}},
        {"/session-repair/run", R"({"mode":"all"})", {R"(request_session_repair({"mode":"all"}))"}},
        {"/session-repair/inspect", R"({"sessionIds":["a"]})", {R"(inspect_repair_sessions({"sessionIds":["a"]}))"}},
        {"/session-repair/status", "{}", {"session_repair_status()"}},
        {"/codex-model-catalog", "{}", {"codex_model_catalog()"}},
        {"/codex-config-model", "{}", {"codex_model_catalog()"}},
        {"/codex-model-catalog/refresh", "{}", {"refresh_codex_model_catalog()"}},
        {"/channel-picker/options", "{}", {"channel_options()"}},
        {"/channel-picker/options", R"({"forceRefresh":true})", {"refresh_channel_options()"}},
        {"/channel-picker/options", R"({"forceRefresh":"true"})", {"channel_options()"}},
        {"/channel-picker/stats", "{}", {"channel_stats_5min()"}},
        {"/channel-picker/stats", R"({"windowMinutes":30})", {"channel_stats_30min()"}},
        {"/channel-picker/stats", R"({"windowMinutes":30,"forceRefresh":true})", {"refresh_channel_stats(30)"}},
        {"/channel-picker/stats", R"({"forceRefresh":true})", {"refresh_channel_stats(5)"}},
        {"/zed-remote/status", "{}", {"zed_status()"}},
        {"/zed-remote/resolve-host", R"({"hostId":"h"})", {R"(zed_resolve_host({"hostId":"h"}))"}},
        {"/zed-remote/fallback-request", R"({"hostId":"h"})", {R"(zed_fallback_request({"hostId":"h"}))"}},
        {"/zed-remote/open", R"({"path":"/w"})", {R"(zed_open({"path":"/w"}))"}},
        {"/zed-remote/projects", "{}", {"zed_projects({})"}},
        {"/zed-remote/remember-project", R"({"id":"p"})", {R"(zed_remember_project({"id":"p"}))"}},
        {"/zed-remote/forget-project", R"({"id":"p"})", {R"(zed_forget_project({"id":"p"}))"}},
        {"/upstream-worktree/status", "{}", {"worktree_status()"}},
        {"/upstream-worktree/defaults", R"({"repoRoot":"/r"})", {R"(worktree_defaults({"repoRoot":"/r"}))"}},
        {"/upstream-worktree/prepare", R"({"branch":"b"})", {R"(worktree_prepare({"branch":"b"}))"}},
        {"/upstream-worktree/create", R"({"branch":"b"})", {R"(worktree_create({"branch":"b"}))"}},
        {"/delete", R"({"session_id":"s1","title":"t1"})", {"delete_session(s1|t1)"}},
        {"/undo", R"({"undo_token":"u1"})", {"undo_delete(u1)"}},
        {"/undo", R"(["u1"])", {"undo_delete()"}},
        {"/export-markdown", R"({"session_id":"s1"})", {"export_session_markdown(s1|)"}},
        {"/thread-usage-history", R"({"title":"t","session_id":7})", {"session_usage_history(|t)"}},
        {"/archived-thread", R"({"title":"old"})", {"lookup_archived_thread(old)"}},
        {"/move-thread-workspace", R"({"session_id":"s","target_cwd":"/w2"})", {"move_session_workspace(s|,/w2)"}},
        {"/thread-sort-key", R"({"session_id":"s"})", {"session_sort_key(s|)"}},
        {"/thread-sort-keys", R"({"sessions":[{"session_id":"a"},"b",{"title":"t"}]})", {"session_sort_keys(a|;|t)"}},
    };
    for (const auto& c : cases) {
        FakeRouter f;
        (void)dispatch(f, c.path, Json::parse(c.payload));
        EXPECT_EQ(f.recorder->calls(), c.calls) << c.path << " " << c.payload;
    }
}

TEST_F(DispatcherTest, SwitchDefaultsToOnForAnythingButABoolean) {
    const std::pair<const char*, const char*> cases[] = {
        {"{}", "set_user_scripts_enabled(true)"},
        {R"({"enabled":null})", "set_user_scripts_enabled(true)"},
        {R"({"enabled":"false"})", "set_user_scripts_enabled(true)"},
        {R"({"enabled":false})", "set_user_scripts_enabled(false)"},
        {"[]", "set_user_scripts_enabled(true)"},
    };
    for (const auto& [payload, call] : cases) {
        FakeRouter f;
        (void)dispatch(f, "/user-scripts/set-enabled", Json::parse(payload));
        EXPECT_EQ(f.recorder->calls(), std::vector<std::string>{call}) << payload;
    }
}

TEST_F(DispatcherTest, RefusedPayloadsAnswerTheFailureWithoutCallingAnything) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/channel-picker/stats", R"({"windowMinutes":30.0})", "监控时间范围只能是 5 或 30 分钟"},
        {"/channel-picker/stats", R"({"windowMinutes":"30"})", "监控时间范围只能是 5 或 30 分钟"},
        {"/channel-picker/stats", R"({"windowMinutes":-5})", "监控时间范围只能是 5 或 30 分钟"},
        {"/channel-picker/stats", R"({"windowMinutes":15,"forceRefresh":"x"})", "监控时间范围只能是 5 或 30 分钟"},
        {"/channel-picker/stats", R"({"forceRefresh":"true"})", "forceRefresh 必须是布尔值"},
        {"/composer-gateway-stats", R"({"session_id":"local:"})", "缺少会话标识"},
        {"/composer-gateway-stats", R"({"session_id":"a\nb"})", "缺少会话标识"},
        {"/composer-gateway-stats", R"({"session_id":5})", "缺少会话标识"},
        {"/composer-gateway-stats", "{}", "缺少会话标识"},
    };
    for (const auto& [path, payload, message] : cases) {
        FakeRouter f;
        Json answer = dispatch(f, path, Json::parse(payload));
        EXPECT_EQ(answer["status"], "failed") << payload;
        EXPECT_EQ(answer["message"], message) << payload;
        EXPECT_TRUE(f.recorder->calls().empty()) << payload;
    }
    FakeRouter f;
    (void)dispatch(f, "/composer-gateway-stats", Json{{"session_id", std::string(256, 'a')}});
    EXPECT_TRUE(f.recorder->calls().empty());
}

TEST_F(DispatcherTest, UnknownPathsAreRefusedAndLoggedAsSuch) {
    for (const char* path : {"/delete/", "/DELETE", "", "/delete?x=1", "/settings/get "}) {
        FakeRouter f;
        Json answer = dispatch(f, path, Json{{"session_id", "abc"}});
        EXPECT_EQ(answer.dump(), R"({"status":"failed","session_id":"","message":"Unknown bridge path"})") << path;
        EXPECT_TRUE(f.recorder->calls().empty());
    }
    std::string text = log();
    EXPECT_NE(text.find("bridge.unknown_path"), std::string::npos);
    EXPECT_EQ(text.find("bridge.response"), std::string::npos);
}

TEST_F(DispatcherTest, HookErrorsBecomeTheFailureAnswerWithThePayloadsSessionId) {
    FakeRouter f;
    f.recorder->failures["session_sort_key"] = "store locked";
    Json answer = dispatch(f, "/thread-sort-key", Json{{"session_id", "abc"}});
    EXPECT_EQ(answer.dump(), R"({"status":"failed","session_id":"abc","message":"store locked"})");
    Json numeric = dispatch(f, "/thread-sort-key", Json{{"session_id", 42}});
    EXPECT_EQ(numeric["session_id"], "");
    f.recorder->failures["delete_session"] = "outer";
    EXPECT_EQ(dispatch(f, "/delete", Json{{"session_id", "x"}})["message"], "outer");
    EXPECT_NE(log().find("bridge.response [src/bridge/dispatcher.cpp"), std::string::npos);
    EXPECT_NE(log().find("path=/thread-sort-key elapsed_ms="), std::string::npos);
    EXPECT_NE(log().find("status=failed"), std::string::npos);
}

TEST_F(DispatcherTest, RecordsAnswerInTheirFixedShape) {
    FakeRouter f;
    EXPECT_EQ(dispatch(f, "/delete", Json{{"session_id", "s"}}).dump(),
              R"({"status":"local_deleted","session_id":"s","message":"已从本地存储删除","undo_token":"tok","backup_path":null})");
    EXPECT_EQ(dispatch(f, "/undo", Json{{"undo_token", "t"}}).dump(),
              R"({"status":"undone","session_id":"","message":"","undo_token":"t","backup_path":null})");
    EXPECT_EQ(dispatch(f, "/export-markdown", Json{{"session_id", "s"}}).dump(),
              R"({"status":"exported","session_id":"s","message":"","filename":"a.md","markdown":"# a"})");
    EXPECT_EQ(dispatch(f, "/archived-thread", Json{{"title", "t"}}).dump(), R"({"session_id":"s-t","title":"t"})");
    EXPECT_EQ(dispatch(f, "/archived-thread", Json::object()).dump(), R"({"session_id":"","title":""})");
}

TEST_F(DispatcherTest, RequestLogKeepsThePayloadsKeyOrder) {
    FakeRouter f;
    Json payload = Json::parse(R"({"b":1,"a":2})");
    (void)dispatch(f, "/backend/status", payload);
    EXPECT_NE(log().find(R"(payload_keys=[b, a])"), std::string::npos) << log();
}

TEST_F(DispatcherTest, SettingsAnswerAppendsAvailabilityAndVersionAndMasksSecrets) {
    FakeRouter f;
    f.settings->stored.relayApiKey = "sk-live-1234567890abcd";
    f.settings->stored.relayProfiles[0].configContents =
        "model_provider = \"x\"\n[model_providers.x]\nexperimental_bearer_token = \"tok-abcdefghijklmnop\"\n";
    f.settings->stored.relayProfiles[0].authContents = R"({"OPENAI_API_KEY": "sk-auth-0000000000zz"})";
    f.settings->version = "";
    Json answer = dispatch(f, "/settings/get", Json::object());
    std::string text = answer.dump();
    for (const char* secret : {"sk-live-1234567890abcd", "tok-abcdefghijklmnop", "sk-auth-0000000000zz"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(answer["relayApiKey"], "sk-liv••••abcd");
    EXPECT_NE(answer["relayProfiles"][0]["configContents"].get<std::string>().find("tok-ab••••mnop"), std::string::npos);
    auto it = answer.end();
    --it;
    EXPECT_EQ(it.key(), "codexAppVersion");
    EXPECT_EQ(*it, "");
    --it;
    EXPECT_EQ(it.key(), "codexAppComposerMonitorAvailable");
    EXPECT_EQ(*it, true);  // the default profile is the maker's relay

    settings::settings_set_active_selection(f.settings->stored, settings::ActiveSelection::official_live());
    EXPECT_EQ(dispatch(f, "/settings/get", Json::object())["codexAppComposerMonitorAvailable"], false);
}

TEST_F(DispatcherTest, ComposerStatsReadsSettingsOnlyWithASessionAndAlwaysAnswersTheSnapshot) {
    FakeRouter f;
    Json none = dispatch(f, "/composer-stats", Json::object());
    EXPECT_TRUE(f.recorder->calls().empty());
    EXPECT_EQ(none["status"], "ok");
    f.recorder->failures["get_settings"] = "unreadable";
    Json with = dispatch(f, "/composer-stats", Json{{"session_id", "abc"}});
    EXPECT_EQ(f.recorder->calls(), std::vector<std::string>{"get_settings()"});
    EXPECT_EQ(with["status"], "ok");
    EXPECT_TRUE(with.contains("attempts"));
}

TEST_F(DispatcherTest, RendererEventsAreNamedSafelyAndLoggedWithinLimits) {
    const std::pair<Json, const char*> names[] = {
        {Json{{"event", "page ready!"}}, "page_ready_"},
        {Json{{"event", ""}}, "event"},
        {Json{{"event", 7}}, "event"},
        {Json{{"event", "a.b-c_d"}}, "a.b-c_d"},
        {Json{{"event", "就绪"}}, "__"},
        {Json{{"event", std::string(300, 'x')}}, nullptr},
    };
    for (const auto& [payload, name] : names) {
        std::string got = renderer_event_name(payload);
        if (name)
            EXPECT_EQ(got, name);
        else
            EXPECT_EQ(got, std::string(kRendererEventNameLimit, 'x'));
    }
    FakeRouter f;
    Json payload = {{"event", "ready"}, {"detail", "line1\nforged line\r\x01"}, {"big", std::string(5000, 'y')}};
    EXPECT_EQ(dispatch(f, "/diagnostics/log", payload).dump(), R"({"status":"ok","message":"日志已记录"})");
    std::string text = log();
    auto at = text.find("renderer.ready");
    ASSERT_NE(at, std::string::npos);
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find("forged line"), std::string::npos);
    EXPECT_EQ(text.find("\nforged line"), std::string::npos);
    EXPECT_LT(line.size(), 1500u);
}

}  // namespace
}  // namespace vv::bridge
