// Provider sync without a Codex home: configuration texts,
// paths, the global-state patch, time columns, suffixes, lock directories,
// request checks and inspection states.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/time.h"
#include "platform/fs.h"
#include "platform/process_files.h"
#include "provider_sync/common.h"
#include "provider_sync/edits.h"
#include "provider_sync/global_state.h"
#include "provider_sync/lookup.h"
#include "provider_sync/repair.h"
#include "provider_sync/backup_file.h"
#include "provider_sync/rollout_meta.h"
#include "provider_sync/scoped.h"
#include "provider_sync/suffix.h"
#include "testlib/fixtures.h"

namespace vv::provider_sync {
namespace {

using testlib::TempDir;

class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(ProviderSyncConfig, ModelProviderLine) {
    struct Case {
        std::string toml, provider;
    };
    const Case cases[] = {
        {"model_provider = \"relay\"\n", "relay"},
        {"[x]\nmodel_provider = \"relay\"\n", "openai"},
        {"model_provider = relay\n", "openai"},
        {"model_provider = \"\"\n", "openai"},
        {"model_provider = \"  \"\n", "openai"},
        {"model_provider = \"open\n", "openai"},
        {"model_provider = 'a\\b'\n", "a\\b"},
        {"model_provider = \"a\\\"b\" # note\n", "a\"b"},
        {"model_providers = \"x\"\nmodel_provider=\"y\"\r\n", "y"},
        {"model_provider = \"\"\nmodel_provider = \"second\"\n", "openai"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_TRUE(platform::write_new_file_durable(dir / "config.toml", c.toml, platform::FileAccess::Normal));
        EXPECT_EQ(codex_config_model_provider(dir / "config.toml"), c.provider) << c.toml;
    }
    TempDir none;
    EXPECT_EQ(codex_config_model_provider(none / "config.toml"), "openai");
    EXPECT_EQ(*provider_sync_resolve_target(none / "config.toml", " ok-1.x_ "), "ok-1.x_");
    EXPECT_EQ(provider_sync_resolve_target(none / "config.toml", "a b").error().message(),
              "Invalid provider sync target: a b");
    EXPECT_EQ(provider_sync_resolve_target(none / "config.toml", "a/b").error().message(),
              "Invalid provider sync target: a/b");
}

TEST(ProviderSyncPaths, WorkspacePathNormalisation) {
    EXPECT_EQ(normalize_workspace_path("  \\\\?\\C:\\a\\b "), std::optional<std::string>("C:/a/b"));
    EXPECT_EQ(normalize_workspace_path("\\\\?\\unc\\srv/share\\x"), std::optional<std::string>("\\\\srv\\share\\x"));
    EXPECT_EQ(normalize_workspace_path("C:\\a"), std::optional<std::string>("C:\\a"));
    EXPECT_EQ(normalize_workspace_path("/home/u/p"), std::optional<std::string>("/home/u/p"));
    EXPECT_FALSE(normalize_workspace_path("   "));
}

TEST(ProviderSyncPaths, AnInterruptedEditRemovesOnlyAFolderBelowTheBackups) {
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path backups = home / "backups_state";
    ASSERT_TRUE(platform::create_directories(backups / "provider-sync" / "1"));
    ASSERT_TRUE(platform::create_directories(backups / "journal"));
    ASSERT_TRUE(platform::create_directories(home / "backups_stateX"));
    struct Case {
        fs::path backup;
        bool removed;
    };
    const Case cases[] = {
        {backups, false},                         // the backups folder itself holds the journal
        {fs::path(backups.string() + "/"), false},
        {backups / "provider-sync" / "..", false},
        {home / "backups_stateX", false},
        {backups / "provider-sync" / "1", true},
    };
    for (const auto& c : cases) {
        support::JournalRecord record;
        record.plan = Json{{"backupDir", c.backup.string()}};
        ASSERT_TRUE(roll_back_backup(home, record)) << c.backup;
        EXPECT_TRUE(platform::exists(backups / "journal")) << c.backup;
        EXPECT_EQ(platform::exists(c.backup), !c.removed) << c.backup;
    }
}

TEST(ProviderSyncTime, StampsFollowTheHouseClock) {
    LocalZone zone("UTC");
    struct Case {
        std::int64_t ns;
        const char* created;
    };
    const Case cases[] = {
        {1767225600000000000, "2026-01-01T00:00:00+00:00"},
        {1767225600120000000, "2026-01-01T00:00:00.120+00:00"},
        {1767225600000123000, "2026-01-01T00:00:00.000123+00:00"},
        {1767225600000000007, "2026-01-01T00:00:00.000000007+00:00"},
    };
    for (const auto& c : cases) {
        const auto at = timefmt::SystemTime(std::chrono::duration_cast<timefmt::SystemTime::duration>(
            std::chrono::nanoseconds(c.ns)));
        timefmt::set_clock_for_tests([at] { return at; });
        EXPECT_EQ(created_at_now(), c.created);
        EXPECT_EQ(backup_stamp(), "20260101000000");
    }
    timefmt::set_clock_for_tests({});
}

TEST(ProviderSyncGlobalState, PatchAndChangeDetection) {
    struct Case {
        const char* state;
        const char* patch;
        bool differs;
    };
    const Case cases[] = {
        {R"({"project-order": "x"})", R"({"project-order": ["x"]})", true},
        {R"({"project-order": null})", R"({"project-order": []})", true},
        {R"({"electron-saved-workspace-roots": ["C:\\A", "c:/a\\", " ", 3, "\\\\?\\D:\\w"]})",
         R"({"electron-saved-workspace-roots": ["C:\\A", "D:/w"]})", true},
        {R"({"active-workspace-roots": "/p"})", R"({"active-workspace-roots": "/p"})", false},
        {R"({"active-workspace-roots": []})", R"({"active-workspace-roots": []})", false},
        {R"({"active-workspace-roots": " "})", R"({"active-workspace-roots": " "})", false},
        {R"({"electron-workspace-root-labels": {"\\\\?\\C:\\a": "one", "C:/a": "two", "b": "x"}})",
         R"({"electron-workspace-root-labels": {"C:/a": "two", "b": "x"}})", true},
        {R"({"open-in-target-preferences": {"perPath": {"/a": 1}, "x": 2}})",
         R"({"open-in-target-preferences": {"perPath": {"/a": 1}, "x": 2}})", false},
        {R"({"other": 1})", R"({})", false},
    };
    for (const auto& c : cases) {
        auto state = *json::parse(c.state);
        auto patch = patch_global_state(state);
        EXPECT_EQ(patch, *json::parse(c.patch)) << c.state;
        EXPECT_EQ(global_state_patch_differs(state, patch), c.differs) << c.state;
    }
    EXPECT_TRUE(json_equal_unordered(*json::parse(R"({"a":1,"b":{"c":2,"d":3}})"),
                                     *json::parse(R"({"b":{"d":3,"c":2},"a":1})")));
    EXPECT_FALSE(json_equal_unordered(*json::parse("[1,2]"), *json::parse("[2,1]")));
}

TEST(ProviderSyncLookup, ColumnTimes) {
    using V = sqlite::Value;
    struct Case {
        V value;
        bool ms;
        std::optional<std::int64_t> out;
    };
    const Case cases[] = {
        {V(std::int64_t{1700000000}), false, 1700000000000},
        {V(std::int64_t{1700000000000}), false, 1700000000000},
        {V(std::string("2024-01-02T03:04:05Z")), false, 1704164645000},
        {V(std::string("2024-01-02 03:04:05Z")), false, 1704164645000},
        {V(std::int64_t{0}), false, std::nullopt},
        {V(std::int64_t{-5}), false, std::nullopt},
        {V(std::string("word")), false, std::nullopt},
        {V(std::string("+17")), false, 17000},
        {V(std::string("-")), false, std::nullopt},
        {V(std::int64_t{1700000000}), true, 1700000000},
        {V(1700000000.9), false, 1700000000000},
        {V(sqlite::Null{}), false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(column_time_ms(c.value, c.ms), c.out);
}

TEST(ProviderSyncSuffix, LogBodies) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"model=gpt-5[1m] effort=high", "model=gpt-5 effort=high"},
        {"a[200k]b[2M]", "ab"},
        {"x[0k]", "x"},
        {"[1m] start", "[1m] start"},
        {"a [1m]", "a [1m]"},
        {"x[1]", "x[1]"},
        {"x[+1k]", "x[+1k]"},
        {"x[1km]", "x[1km]"},
        {"a[[1k]", "a[[1k]"},
        {"x[1m ]", "x[1m ]"},
        {"модель[1m]", "модель"},
    };
    for (const auto& c : cases) EXPECT_EQ(codex_sqlite_strip_log_suffixes(c.in), c.out) << c.in;
}

TEST(ProviderSyncRollout, SessionMetaLineRewrite) {
    EXPECT_EQ(session_meta_line_for(R"({"type": "session_meta", "payload": {"id": "x", "model_provider": "a", "t": "é\u00e9"}})", "b"),
              std::optional<std::string>(R"({"type":"session_meta","payload":{"id":"x","model_provider":"b","t":"éé"}})"));
    EXPECT_EQ(session_meta_line_for(R"({"type":"session_meta","payload":{"id":"x"}})", "b"),
              std::optional<std::string>(R"({"type":"session_meta","payload":{"id":"x","model_provider":"b"}})"));
    EXPECT_FALSE(session_meta_line_for(R"({"type":"session_meta","payload":{"model_provider":"b"}})", "b"));
    EXPECT_FALSE(session_meta_line_for(R"({"type":"session_meta","payload":"x"})", "b"));
    EXPECT_FALSE(session_meta_line_for(R"({"type":"event_msg","payload":{}})", "b"));
}

// ---- lock directories ------------------------------------------------------------------------

void write_owner(const fs::path& lock, const std::string& json) {
    fs::create_directories(lock);
    ASSERT_TRUE(platform::write_new_file_durable(lock / "owner.json", json, platform::FileAccess::Normal));
}

TEST(ProviderSyncLocks, StaleOwnersAreTakenOverAndLiveOnesNever) {
    const auto me = platform::process_id();
    const auto my_start = platform::process_start_time(me);
    ASSERT_TRUE(my_start);
    // A pid that runs no process now.
    std::uint32_t dead = 4000000;
    while (platform::process_exists(dead)) ++dead;
    struct Case {
        const char* name;
        std::string owner;  // empty: no owner.json
        int age_seconds;
        bool stale;
    };
    const Case cases[] = {
        {"live owner, old lock", fmt::format(R"({{"pid":{},"startedAt":1}})", me), 3600, false},
        {"live owner with its start time", fmt::format(R"({{"pid":{},"processStartedAt":{}}})", me, *my_start), 3600, false},
        {"reused pid: another start time", fmt::format(R"({{"pid":{},"processStartedAt":{}}})", me, *my_start - 1000), 0, true},
        {"dead owner", fmt::format(R"({{"pid":{}}})", dead), 0, true},
        {"no owner, young", "", 10, false},
        {"no owner, 61 s", "", 61, true},
        {"pid as text", R"({"pid":"12"})", 10, false},
        {"negative pid, old", R"({"pid":-3})", 120, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::path lock = dir / "tmp" / "provider-sync.lock";
        fs::create_directories(lock);
        if (!c.owner.empty()) write_owner(lock, c.owner);
        fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(c.age_seconds));
        auto stale = provider_sync_lock_is_stale(lock);
        ASSERT_TRUE(stale) << c.name;
        EXPECT_EQ(*stale, c.stale) << c.name;
        EXPECT_EQ(fs::exists(lock), !c.stale) << c.name;
        auto taken = provider_sync_lock_acquire(lock);
        EXPECT_EQ(taken.has_value(), c.stale) << c.name;
        // Nothing is left beside the lock.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "tmp"), fs::directory_iterator()), 1) << c.name;
    }
}

// A run killed while it took a stale lock over leaves the takeover's guard
// behind: one naming a dead taker is passed over at once, one naming a live
// taker (or a young one without a name) keeps others out.
TEST(ProviderSyncLocks, AGuardLeftByAKilledTakerDoesNotBlock) {
    std::uint32_t dead = 4000000;
    while (platform::process_exists(dead)) ++dead;
    struct Case {
        const char* name;
        std::string guard_owner;  // empty: the guard holds no owner.json
        bool taken;
    } cases[] = {
        {"killed taker", fmt::format(R"({{"pid":{}}})", dead), true},
        {"live taker", fmt::format(R"({{"pid":{}}})", platform::process_id()), false},
        {"young guard without a name", "", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::path lock = dir / "provider-sync.lock";
        write_owner(lock, fmt::format(R"({{"pid":{}}})", dead));
        fs::path guard = lock;
        guard += ".takeover";
        fs::create_directories(guard);
        if (!c.guard_owner.empty()) write_owner(guard, c.guard_owner);
        EXPECT_EQ(provider_sync_lock_acquire(lock).has_value(), c.taken) << c.name;
        EXPECT_EQ(fs::exists(guard), !c.taken) << c.name;
    }
}

TEST(ProviderSyncLocks, OneOfManyTakersWinsAStaleLock) {
    std::uint32_t dead = 4000000;
    while (platform::process_exists(dead)) ++dead;
    for (int round = 0; round < 20; ++round) {
        TempDir dir;
        fs::path lock = dir / "l.lock";
        write_owner(lock, fmt::format(R"({{"pid":{}}})", dead));
        std::atomic<int> winners{0};
        std::vector<std::thread> takers;
        for (int i = 0; i < 6; ++i)
            takers.emplace_back([&] {
                if (provider_sync_lock_acquire(lock)) ++winners;
            });
        for (auto& t : takers) t.join();
        EXPECT_EQ(winners.load(), 1) << "round " << round;
    }
}

// ---- requests ---------------------------------------------------------------------------------

class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        ASSERT_TRUE(platform::write_new_file_durable(home / "config.toml", "model_provider = \"relay_b\"\n",
                                                     platform::FileAccess::Normal));
        place = RepairPlace{home, session_repair_status_path_in(home)};
    }
    void TearDown() override { set_repair_thread_starter_for_tests({}); }
    TempDir dir;
    fs::path home = dir / ".codex";
    RepairPlace place;
};

TEST_F(Requests, StartChecksScopesAndIds) {
    set_repair_thread_starter_for_tests([](std::function<void()>) -> Status { return {}; });
    std::vector<std::string> ids500(500, "a");
    std::vector<std::string> ids501(501, "a");
    struct Case {
        std::string scope;
        std::vector<std::string> ids;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"x", {}, "未知修复范围"},
        {"session", {}, "缺少会话 ID"},
        {"session", ids501, "无效会话 ID"},
        {"session", {std::string(129, 'a')}, "无效会话 ID"},
        {"session", {""}, "无效会话 ID"},
        {"session", {"a b"}, "无效会话 ID"},
        {"session", {"a.b"}, "无效会话 ID"},
        {"session", {"é"}, "无效会话 ID"},
        {"all", {"ok", "a.b"}, "无效会话 ID"},
        {"session", ids500, ""},
        {"session", {std::string(128, 'a')}, ""},
        {"recent", {}, ""},
    };
    for (const auto& c : cases) {
        auto r = start_session_repair(place, c.scope, c.ids);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ((*r)["status"], "started");
            auto status = read_session_repair_status_file(place.status_path);
            ASSERT_TRUE(status);
            EXPECT_EQ(status->state, "running");
            EXPECT_EQ(status->targetProvider, "relay_b");
            EXPECT_EQ(status->sessionIds, c.ids);
            // The job holds the request lock: a second start is busy.
            auto busy = start_session_repair(place, "all", {});
            EXPECT_EQ((*busy)["status"], "busy");
            EXPECT_EQ((*busy)["message"], "已有修复正在进行，请稍后重试");
            provider_sync_lock_release(home / "tmp" / "session-repair-request.lock");
        } else {
            ASSERT_FALSE(r) << c.scope;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST_F(Requests, AWorkerThatCannotStartLeavesAFailedRecordAndNoLock) {
    set_repair_thread_starter_for_tests([](std::function<void()>) -> Status { return fail("no threads left"); });
    auto r = start_session_repair(place, "all", {});
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(home / "tmp" / "session-repair-request.lock"));
    auto status = read_session_repair_status_file(place.status_path);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "failed");
    EXPECT_EQ(status->message, "no threads left");
}

TEST_F(Requests, WorkerEndsWithTheAccountSwitchedAndReleasesTheLock) {
    std::function<void()> pending;
    set_repair_thread_starter_for_tests([&](std::function<void()> body) -> Status {
        pending = std::move(body);
        return {};
    });
    ASSERT_TRUE(start_session_repair(place, "session", {"abc"}));
    EXPECT_TRUE(fs::exists(home / "tmp" / "session-repair-request.lock"));
    // The account changes before the worker runs.
    fs::remove(home / "config.toml");
    pending();
    auto status = read_session_repair_status_file(place.status_path);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "failed");
    EXPECT_EQ(status->message, "账号配置已切换，已停止旧修复任务，请按当前账号重试");
    EXPECT_TRUE(status->finishedAtMs.has_value());
    EXPECT_FALSE(fs::exists(home / "tmp" / "session-repair-request.lock"));
}

TEST_F(Requests, StatusFileReadingRules) {
    auto write = [&](const std::string& text) {
        fs::create_directories(place.status_path.parent_path());
        std::error_code ec;
        fs::remove(place.status_path, ec);
        ASSERT_TRUE(platform::write_new_file_durable(place.status_path, text, platform::FileAccess::Normal));
    };
    const auto now = timefmt::now_unix_ms();
    struct Case {
        std::string text;
        bool idle;
    };
    const Case cases[] = {
        {"{}", true},
        {"not json", true},
        {fmt::format(R"({{"state":"running","startedAtMs":{}}})", now - 299000), false},
        {fmt::format(R"({{"state":"running","startedAtMs":{}}})", now - 301000), true},
        {fmt::format(R"({{"state":"running","startedAtMs":{}}})", now + 100000), false},
        {R"({"state":"done","startedAtMs":1})", false},
        {R"({"state":"done"})", true},
        {R"({"state":"paused","startedAtMs":1})", true},
        {R"({"state":"done","startedAtMs":1,"extra":true})", false},
        {R"({"state":"done","startedAtMs":-1})", true},
        {R"({"state":"bogus"})", true},
        {fmt::format(R"({{"state":"running","startedAtMs":{}}})", now - 3600000), true},
        {R"({"state":"done","startedAtMs":1,"message":"a","message":"b"})", true},
        {R"({"state":"done","state":"failed","startedAtMs":1})", true},
        {R"({"state":"done","startedAtMs":1,"sessionIds":["a",1]})", true},
        {R"({"state":"failed","startedAtMs":1,"finishedAtMs":null,"skippedConcurrentFiles":2.0})", true},
    };
    for (const auto& c : cases) {
        write(c.text);
        Json j = session_repair_status_json(place.status_path, session_repair_request_lock_in(home));
        EXPECT_EQ(j["state"] == "idle", c.idle) << c.text;
        if (!c.idle) {
            EXPECT_TRUE(j["finishedAtMs"].is_null() || j["finishedAtMs"].is_number()) << c.text;
        }
    }
    // A job older than five minutes that still holds the request lock is still running.
    write(fmt::format(R"({{"state":"running","startedAtMs":{}}})", now - 400000));
    ASSERT_TRUE(provider_sync_lock_acquire(session_repair_request_lock_in(home)));
    EXPECT_EQ(session_repair_status_json(place.status_path, session_repair_request_lock_in(home))["state"], "running");
    provider_sync_lock_release(session_repair_request_lock_in(home));
    EXPECT_EQ(session_repair_status_json(place.status_path, session_repair_request_lock_in(home))["state"], "idle");
}

TEST(ProviderSyncInspect, StatesFollowTheTable) {
    SessionRepairStatus running;
    running.state = "running";
    running.targetProvider = "T";
    running.scope = "all";
    SessionRepairStatus failed = running;
    failed.state = "failed";
    failed.scope = "session";
    failed.sessionIds = {"s"};
    SessionRepairStatus other = running;
    other.targetProvider = "U";
    std::map<std::string, ThreadRowInfo> rows;
    std::map<std::string, std::vector<std::string>> files;
    auto row = [](std::vector<std::string> p) {
        ThreadRowInfo i;
        i.model_providers = std::move(p);
        return i;
    };
    struct Case {
        std::optional<std::vector<std::string>> file, row;
        std::optional<SessionRepairStatus> job;
        const char* state;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, "unavailable"},
        {std::nullopt, std::vector<std::string>{"T"}, std::nullopt, "unavailable"},
        {std::nullopt, std::vector<std::string>{"X"}, running, "pending"},
        {std::vector<std::string>{"T"}, std::nullopt, std::nullopt, "ready"},
        {std::vector<std::string>{"T"}, std::vector<std::string>{"X"}, running, "running"},
        {std::vector<std::string>{"T"}, std::vector<std::string>{"X"}, other, "pending"},
        {std::vector<std::string>{"X"}, std::nullopt, failed, "failed"},
        {std::vector<std::string>{"X"}, std::nullopt, std::nullopt, "pending"},
        {std::vector<std::string>{"t"}, std::nullopt, running, "running"},
    };
    for (const auto& c : cases) {
        rows.clear();
        files.clear();
        if (c.row) rows["s"] = row(*c.row);
        if (c.file) files["s"] = *c.file;
        auto states = inspect_session_states({"s", "s"}, "T", rows, files, c.job);
        ASSERT_EQ(states.size(), 2u);
        EXPECT_EQ(states[0]["state"], c.state);
        EXPECT_EQ(states[0], states[1]);
    }
}

// ---- the local date of "recent" ------------------------------------------------------------

TEST(ProviderSyncRecent, LocalMidnightAcrossClockChanges) {
    using std::chrono::milliseconds;
    auto at = [](std::int64_t ms) { return timefmt::SystemTime(milliseconds(ms)); };
    struct Case {
        const char* tz;
        std::int64_t now_ms;
        std::optional<std::int64_t> midnight_ms;
    };
    const Case cases[] = {
        // 2026-11-01 12:00 in Havana; midnight happened twice (04:00 and 05:00 UTC): the earlier.
        {"America/Havana", 1793552400000, 1793505600000},
        // 2026-03-08 12:00 in Havana: clocks went from 23:59:59 straight to 01:00.
        {"America/Havana", 1772985600000, std::nullopt},
        // 2026-09-06 12:00 in Santiago, where the same happens in September.
        {"America/Santiago", 1788706800000, std::nullopt},
        // An ordinary day.
        {"UTC", 1788696000000, 1788652800000},
    };
    for (const auto& c : cases) {
        LocalZone zone(c.tz);
        EXPECT_EQ(local_midnight_ms(at(c.now_ms)), c.midnight_ms) << c.tz << " " << c.now_ms;
    }

    // A repair of today's sessions on such a day says it cannot tell the date.
    TempDir dir;
    LocalZone zone("America/Havana");
    timefmt::set_clock_for_tests([&] { return at(1772985600000); });
    auto ids = repair_sessions_by_date(dir.path());
    timefmt::set_clock_for_tests({});
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().message(), "无法确定本地日期");
}

// ---- backups written and read piece by piece --------------------------------------------------

TEST(ProviderSyncBackupFile, StreamedDocumentsAreTheirPrettyForm) {
    TempDir dir;
    const Json entry_a = {{"path", "/h/sessions/a.jsonl"},
                          {"sessionId", "a"},
                          {"originalSessionMetaLines", {R"({"type":"session_meta","payload":{"id":"a"}})", "x\n\"y\""}}};
    const Json entry_b = {{"path", "/h/sessions/b.jsonl"}, {"sessionId", nullptr}, {"originalSessionMetaLines", Json::array()}};
    const Json row = {{"database", "/h/state_5.sqlite"}, {"table", "threads"}, {"row", {{"id", "a"}, {"n", 1}, {"o", Json::object()}}}};
    // The repair's form: an object with streamed arrays (one empty), and the sync's: one array.
    const fs::path repair = dir / "backup.json", sync = dir / "session-meta-backup.json", empty = dir / "empty.json";
    {
        auto out = PrettyJsonStream::begin(repair);
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->open_object() && out->key("version") && out->value(1) && out->key("rows") &&
                    out->open_array() && out->value(row) && out->value(row) && out->close() && out->key("none") &&
                    out->open_array() && out->close() && out->key("sessions") && out->open_array() &&
                    out->value(entry_a) && out->value(entry_b) && out->close() && out->close());
        EXPECT_FALSE(fs::exists(repair));  // nothing under the final name before the commit
        ASSERT_TRUE(out->commit());
        auto s = PrettyJsonStream::begin(sync);
        ASSERT_TRUE(s && s->open_array() && s->value(entry_a) && s->close() && s->commit());
        auto e = PrettyJsonStream::begin(empty);
        ASSERT_TRUE(e && e->open_object() && e->close() && e->commit());
    }
    const Json whole = {{"version", 1}, {"rows", {row, row}}, {"none", Json::array()}, {"sessions", {entry_a, entry_b}}};
    EXPECT_EQ(*platform::read_file(repair), whole.dump(2));
    EXPECT_EQ(*platform::read_file(sync), Json::array({entry_a}).dump(2));
    EXPECT_EQ(*platform::read_file(empty), "{}");
    EXPECT_EQ(fs::status(repair).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    std::vector<SessionMetaEntry> read;
    auto collect = [&](SessionMetaEntry&& e) {
        read.push_back(std::move(e));
        return true;
    };
    ASSERT_TRUE(read_session_meta_entries(repair, "sessions", collect));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].path, "/h/sessions/a.jsonl");
    EXPECT_EQ(read[0].session_id, "a");
    EXPECT_EQ(read[0].original_lines, entry_a["originalSessionMetaLines"].get<std::vector<std::string>>());
    EXPECT_EQ(read[1].session_id, std::nullopt);
    EXPECT_TRUE(read[1].original_lines.empty());
    read.clear();
    ASSERT_TRUE(read_session_meta_entries(sync, std::nullopt, collect));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].original_lines.size(), 2u);
    // A cut backup is an error, not a shorter list.
    auto text = *platform::read_file(sync);
    fs::remove(sync);
    ASSERT_TRUE(platform::write_new_file_durable(sync, text.substr(0, text.size() / 2), platform::FileAccess::Normal));
    EXPECT_FALSE(read_session_meta_entries(sync, std::nullopt, collect));
}

}  // namespace
}  // namespace vv::provider_sync
