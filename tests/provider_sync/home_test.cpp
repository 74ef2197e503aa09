// Provider sync and session repair on Codex homes made by the real Codex CLI
// with threads under two providers, compared row by row and line by line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/json_reader.h"
#include "platform/fs.h"
#include "provider_sync/common.h"
#include "provider_sync/edits.h"
#include "provider_sync/repair.h"
#include "provider_sync/scoped.h"
#include "provider_sync/suffix.h"
#include "provider_sync/sync.h"
#include "support/home_edit.h"
#include "threads/codex_home.h"
#include "threads/lookups.h"
#include "threads/storage.h"

namespace vv::provider_sync {
namespace {

using namespace vv::testing_codex;
using testlib::TempDir;

// Two threads of relay_a (tool calls, workspaces wsA and wsB), then one of relay_b.
const fs::path& two_provider_pristine() {
    static TempDir dir;
    static bool made = [] {
        const auto& r = dir.path();
        bool ok = make_codex_home(r / ".codex", "--provider relay_a --threads 2 --tool --cwd " +
                                                    shell_quote((r / "wsA").string()) + " --cwd " +
                                                    shell_quote((r / "wsB").string())) &&
                  make_codex_home(r / ".codex", "--provider relay_b --threads 1 --cwd " + shell_quote((r / "wsB").string()));
        if (!ok) ADD_FAILURE() << "the Codex CLI could not make a fixture home";
        return ok;
    }();
    (void)made;
    return dir.path();
}

void set_provider(const fs::path& home, const std::string& provider) {
    auto text = *platform::read_file(home / "config.toml");
    auto a = text.find("model_provider = \"");
    auto b = text.find('"', a + 18);
    text.replace(a + 18, b - a - 18, provider);
    fs::remove(home / "config.toml");
    ASSERT_TRUE(platform::write_new_file_durable(home / "config.toml", text, platform::FileAccess::Normal));
}

std::vector<std::string> lines_of(const std::string& t) {
    std::vector<std::string> out;
    std::size_t p = 0;
    while (p < t.size()) {
        auto n = t.find('\n', p);
        out.push_back(t.substr(p, n == std::string::npos ? std::string::npos : n - p + 1));
        p = n == std::string::npos ? t.size() : n + 1;
    }
    return out;
}

std::map<std::string, std::string> providers_of(const fs::path& db) {
    std::map<std::string, std::string> out;
    auto d = sqlite::Database::open(db, sqlite::OpenMode::ReadOnly);
    if (!d) {
        ADD_FAILURE() << "cannot open " << db << ": " << d.error().message();
        return out;
    }
    auto s = d->prepare("SELECT id, model_provider FROM threads");
    if (!s) {
        ADD_FAILURE() << "cannot read the threads of " << db << ": " << s.error().message();
        return out;
    }
    while (s->step().value_or(false)) out[*s->column_text(0)] = *s->column_text(1);
    return out;
}

// Every line equal, except that session_meta lines name `provider`.
void expect_only_provider_changed(const std::map<std::string, std::string>& before,
                                  const std::map<std::string, std::string>& after, const std::string& provider) {
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [path, text] : before) {
        auto a = lines_of(text), b = lines_of(after.at(path));
        ASSERT_EQ(a.size(), b.size()) << path;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].find("\"session_meta\"") == std::string::npos) {
                EXPECT_EQ(a[i], b[i]) << path << " line " << i;
                continue;
            }
            auto j = json::parse(b[i]);
            ASSERT_TRUE(j) << b[i];
            EXPECT_EQ((*j)["payload"]["model_provider"], provider);
            auto orig = *json::parse(a[i]);
            orig["payload"]["model_provider"] = provider;
            EXPECT_EQ(orig, *j);
        }
    }
}

// Backups hold the user's sessions: every folder 0700 and file 0600, all the way down.
void expect_private(const fs::path& root) {
    const auto dir_mode = fs::perms::owner_all, file_mode = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, dir_mode) << root;
    for (const auto& e : fs::recursive_directory_iterator(root))
        EXPECT_EQ(e.status().permissions() & fs::perms::all, e.is_directory() ? dir_mode : file_mode) << e.path();
}

// Another program holding a file open for writing, as Codex holds the rollout
// of a session it is running; released when this goes.
class HeldOpen {
public:
    explicit HeldOpen(const fs::path& file) {
        // The shell prints its pid once the file is open, then becomes sleep with the file still open.
        pipe_ = ::popen(("sh -c 'exec 3>>" + shell_quote(file.string()) + "; echo $$; exec sleep 600'").c_str(), "r");
        if (pipe_ && std::fscanf(pipe_, "%d", &pid_) != 1) pid_ = 0;
    }
    ~HeldOpen() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        if (pipe_) ::pclose(pipe_);
    }
    bool holding() const { return pid_ > 0; }

private:
    std::FILE* pipe_ = nullptr;
    int pid_ = 0;
};

class TwoProviders : public ::testing::Test {
protected:
    void SetUp() override {
        home = copy_home_from(two_provider_pristine(), root.path());
        state = home / "state_5.sqlite";
        ASSERT_EQ(providers_of(state).size(), 3u);
    }
    TempDir root;
    fs::path home, state;
};

TEST_F(TwoProviders, SyncBackAndForthChangesOnlyTheProvider) {
    const auto files0 = snapshot_files(home / "sessions");
    const auto rows0 = snapshot_db(state);
    const auto mtimes0 = [&] {
        std::map<std::string, fs::file_time_type> m;
        for (auto& [p, _] : files0) m[p] = fs::last_write_time(p);
        return m;
    }();
    auto r = run_provider_sync(home, std::nullopt);  // config.toml names relay_b
    ASSERT_EQ(r.outcome, SyncOutcome::Ok) << r.message;
    EXPECT_EQ(r.message, "Provider sync complete");
    EXPECT_EQ(r.changed_session_files, 2u);
    EXPECT_GE(r.rows_updated, 2u);
    for (auto& [id, p] : providers_of(state)) EXPECT_EQ(p, "relay_b") << id;
    expect_only_provider_changed(files0, snapshot_files(home / "sessions"), "relay_b");
    for (auto& [p, t] : mtimes0) EXPECT_EQ(fs::last_write_time(p), t) << p;  // mtimes kept
    // The backup: metadata, the old session_meta lines, a database that opens.
    auto backups = fs::directory_iterator(home / "backups_state" / "provider-sync");
    fs::path backup = backups->path();
    auto meta = *json::parse(*platform::read_file(backup / "metadata.json"));
    EXPECT_EQ(meta["managedBy"], "VerorirOveruz provider sync");
    EXPECT_EQ(meta["dbFiles"][0], "state_5.sqlite");
    EXPECT_EQ(snapshot_db(backup / "db" / "state_5.sqlite"), rows0);
    EXPECT_EQ((*json::parse(*platform::read_file(backup / "session-meta-backup.json"))).size(), 2u);
    expect_private(home / "backups_state" / "provider-sync");

    // Nothing left to do.
    EXPECT_EQ(run_provider_sync(home, std::nullopt).message, "Provider sync already up to date");

    // And back: every line as it was, rows as they were apart from the provider.
    set_provider(home, "relay_a");
    ASSERT_EQ(run_provider_sync(home, std::nullopt).outcome, SyncOutcome::Ok);
    for (auto& [id, p] : providers_of(state)) EXPECT_EQ(p, "relay_a") << id;
    auto files2 = snapshot_files(home / "sessions");
    for (auto& [path, text] : files0) {
        if (text.find("\"model_provider\":\"relay_a\"") != std::string::npos) {
            EXPECT_EQ(files2[path], text) << path;
        }
    }
}

TEST_F(TwoProviders, SyncWhileCodexIsWritingLosesNothing) {
    std::atomic<bool> done{false};
    bool codex_ok = false;
    // The relay keeps its answers back until this file exists: until then the
    // turn is open and Codex holds its new rollout open for writing.
    const fs::path go = root.path() / "go";
    std::thread writer([&] {
        // The real writer: a turn of a relay_b thread whose answers come
        // slowly, so its rollout file grows while the sync moves it to relay_a.
        codex_ok = make_codex_home(home, "--provider relay_b --threads 1 --tool --delay 300 --hold " +
                                             shell_quote(go.string()) + " --cwd " +
                                             shell_quote((root / "wsA").string()));
        done = true;
    });
    int runs = 0, rewritten = 0, left_alone = 0;
    auto sync_once = [&] {
        auto r = run_provider_sync(home, "relay_a");
        EXPECT_TRUE(r.outcome == SyncOutcome::Ok || r.message.starts_with("Provider sync lock exists")) << r.message;
        rewritten += static_cast<int>(r.changed_session_files);
        left_alone += static_cast<int>(r.locked_files.size() + r.changed_since_scan_files.size());
        ++runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    // While the turn waits for its answer, a sync leaves the file Codex holds
    // open for later (a guard against a writer that never opens its file).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (left_alone == 0 && !done && std::chrono::steady_clock::now() < give_up) sync_once();
    EXPECT_GT(left_alone, 0);  // the file Codex was appending to was left for later
    testlib::write_text(go, "");
    // Then the turn goes on while syncs keep moving every other file.
    while (!done) sync_once();
    writer.join();
    ASSERT_TRUE(codex_ok);
    EXPECT_GT(runs, 1);
    EXPECT_GT(rewritten, 0);
    auto r = run_provider_sync(home, "relay_a");
    EXPECT_EQ(r.outcome, SyncOutcome::Ok) << r.message;
    auto rows = providers_of(state);
    ASSERT_EQ(rows.size(), 4u);
    for (auto& [id, p] : rows) EXPECT_EQ(p, "relay_a") << id;
    // Every file is whole: each line is JSON and every turn completed.
    for (auto& [path, text] : snapshot_files(home / "sessions")) {
        for (auto& line : lines_of(text)) EXPECT_TRUE(json::parse(line)) << path << ": " << line;
        EXPECT_NE(text.find("task_complete"), std::string::npos) << path;
        EXPECT_EQ(text.find("\"model_provider\":\"relay_b\""), std::string::npos) << path;
    }
}

// Holds an edit at its first durable point until the test lets it go on.
class FirstStepGate {
public:
    support::StepSeam seam(std::function<void()> each = {}) {
        return [this, each](std::string_view, std::string_view) {
            if (each) each();
            std::unique_lock lock(m_);
            if (reached_) return;
            reached_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return open_; });
        };
    }
    void wait_reached() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return reached_; });
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool reached_ = false, open_ = false;
};

bool home_edit_lock_free(const fs::path& home) {
    auto taken = platform::file_lock_try(support::home_edit_lock_path(home));
    return taken && taken->has_value();
}

TEST_F(TwoProviders, AThreadMoveAndASyncOfOneHomeTakeTurns) {
    // A relay_a thread: the move rewrites its folder and the sync its provider, in one rollout file.
    auto providers = providers_of(state);
    std::string id, rollout;
    for (auto& [i, p] : thread_ids_and_paths(state))
        if (providers[i] == "relay_a") {
            id = i;
            rollout = p;
            break;
        }
    ASSERT_FALSE(id.empty());
    const fs::path target = root.path() / "wsC";
    threads::StoreScope scope{home, threads::thread_store_db_list(state, threads::codex_state_db_candidates(home)),
                              root.path() / "data" / "backups", {}};

    std::mutex m;
    std::vector<std::string> events;
    auto note = [&](const char* who) {
        std::lock_guard lock(m);
        events.emplace_back(who);
    };
    FirstStepGate move_gate;
    scope.seam = move_gate.seam([&] { note("move"); });
    Json moved;
    std::thread mover([&] { moved = threads::move_thread_task(scope, id, target.string()); });
    move_gate.wait_reached();
    EXPECT_FALSE(home_edit_lock_free(home));  // the move holds the home's edit lock inside its edit
    ProviderSyncReport synced;
    std::thread syncer([&] {
        synced = run_provider_sync(home, "relay_b", [&](std::string_view, std::string_view) { note("sync"); });
    });
    move_gate.open();
    mover.join();
    syncer.join();

    ASSERT_EQ(moved["status"], "moved") << moved.dump();
    ASSERT_EQ(synced.outcome, SyncOutcome::Ok) << synced.message;
    // One edit after the other: no step of the sync falls inside the move.
    auto first_sync = std::find(events.begin(), events.end(), "sync");
    EXPECT_EQ(std::find(first_sync, events.end(), "move"), events.end());
    EXPECT_NE(first_sync, events.end());
    // Both changes are in the file and the row.
    EXPECT_EQ(providers_of(state)[id], "relay_b");
    auto db = sqlite::Database::open(state, sqlite::OpenMode::ReadOnly);
    auto s = db->prepare("SELECT cwd FROM threads WHERE id = ?1");
    ASSERT_TRUE(s->bind_text(1, id) && s->step());
    EXPECT_EQ(s->column_text(0), target.string());
    const std::string text = *platform::read_file(rollout);
    EXPECT_EQ(text.find("\"model_provider\":\"relay_a\""), std::string::npos);
    EXPECT_NE(text.find(Json(target.string()).dump()), std::string::npos);
    for (auto& line : lines_of(text)) EXPECT_TRUE(json::parse(line)) << line;

    // A sync holds the same lock inside its edit.
    FirstStepGate sync_gate;
    ProviderSyncReport back;
    std::thread again([&] { back = run_provider_sync(home, "relay_a", sync_gate.seam()); });
    sync_gate.wait_reached();
    EXPECT_FALSE(home_edit_lock_free(home));
    sync_gate.open();
    again.join();
    EXPECT_EQ(back.outcome, SyncOutcome::Ok) << back.message;
    EXPECT_TRUE(home_edit_lock_free(home));
}

TEST_F(TwoProviders, RepairOfASessionWithATruncatedLastLine) {
    auto rows = providers_of(state);
    std::string id, path;
    for (auto& [i, p] : thread_ids_and_paths(state))
        if (rows[i] == "relay_a") {
            id = i;
            path = p;
            break;
        }
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(testlib::append_text(path, "{\"timestamp\":\"2026-01-01T00:00:00Z\",\"type\":\"event_m"));
    const std::string before = *platform::read_file(path);
    const auto others = snapshot_files(home / "sessions");

    auto r = run_session_repair_for_ids(home, "relay_b", {"  " + id + " ", id});
    ASSERT_EQ(r.outcome, SyncOutcome::Ok) << r.message;
    EXPECT_EQ(r.message, "会话修复完成，重新打开后生效");
    EXPECT_EQ(r.changed_session_files, 1u);
    EXPECT_EQ(providers_of(state)[id], "relay_b");
    const std::string after = *platform::read_file(path);
    EXPECT_TRUE(after.ends_with("\"type\":\"event_m"));  // the cut line stays as it was
    expect_only_provider_changed({{path, before}}, {{path, after}}, "relay_b");
    for (auto& [p, t] : others)
        if (p != path) {
            EXPECT_EQ(*platform::read_file(p), t);
        }
    // A backup of the row and the former session_meta line.
    auto dir = fs::directory_iterator(home / "backups_state" / "session-repair")->path();
    auto backup = *json::parse(*platform::read_file(dir / "backup.json"));
    EXPECT_EQ(backup["rows"][0]["row"]["id"], id);
    EXPECT_EQ(backup["rows"][0]["row"]["model_provider"], "relay_a");
    EXPECT_EQ(backup["sessions"][0]["sessionId"], id);
    expect_private(home / "backups_state" / "session-repair");

    EXPECT_EQ(run_session_repair_for_ids(home, "relay_b", {id}).message, "会话已就绪");
    EXPECT_EQ(run_session_repair_for_ids(home, "relay_b", {"nope"}).message, "未找到部分会话的本地文件");
    EXPECT_EQ(run_session_repair_for_ids(home, "relay_b", {"  "}).message, "没有需要自动修复的会话");
}

TEST_F(TwoProviders, StartInspectAndTheWorkerThroughTheStatusFile) {
    std::vector<std::function<void()>> jobs;
    set_repair_thread_starter_for_tests([&](std::function<void()> body) -> Status {
        jobs.push_back(std::move(body));
        return {};
    });
    RepairPlace place{home, session_repair_status_path_in(home)};
    std::vector<std::string> ids;
    for (auto& [i, p] : providers_of(state)) ids.push_back(i);
    auto inspected = inspect_session_repair(place, ids);
    ASSERT_TRUE(inspected);
    int pending = 0, ready = 0;
    for (auto& s : (*inspected)["sessions"]) (s["state"] == "pending" ? pending : ready) += 1;
    EXPECT_EQ(pending, 2);
    EXPECT_EQ(ready, 1);

    auto started = start_session_repair(place, "all", {});
    ASSERT_TRUE(started);
    ASSERT_EQ(jobs.size(), 1u);
    auto during = inspect_session_repair(place, ids);
    for (auto& s : (*during)["sessions"]) EXPECT_NE(s["state"], "pending");  // running or ready
    jobs[0]();
    Json status = session_repair_status_read_in(home);
    EXPECT_EQ(status["state"], "done") << status.dump();
    EXPECT_EQ(status["message"], "Provider sync complete");
    EXPECT_EQ(status["jobId"], (*started)["jobId"]);
    auto after = inspect_session_repair(place, ids);
    for (auto& s : (*after)["sessions"]) EXPECT_EQ(s["state"], "ready");
    set_repair_thread_starter_for_tests({});
}

// The home's "tmp" holds the session-repair status and the runs' lock
// folders: whichever run makes it, it is the user's alone, as the home is,
// under the common umask that leaves others reading what a process makes.
TEST(ProviderSyncTmp, EveryRunMakesTheHomesTmpTheUsersAlone) {
    std::vector<std::function<void()>> jobs;
    set_repair_thread_starter_for_tests([&](std::function<void()> body) -> Status {
        jobs.push_back(std::move(body));
        return {};
    });
    const ::mode_t umask_before = ::umask(022);
    struct Case {
        const char* name;
        std::function<void(const fs::path& home)> run;
    };
    const Case cases[] = {
        {"whole-home sync", [](const fs::path& home) { (void)run_provider_sync(home, "relay_b", {}); }},
        {"session repair run",
         [](const fs::path& home) { (void)run_session_repair(home, "relay_b", {"not-a-session"}, {}); }},
        {"session repair request",
         [&](const fs::path& home) {
             ASSERT_TRUE(start_session_repair(RepairPlace{home, session_repair_status_path_in(home)}, "all", {}));
             ASSERT_EQ(jobs.size(), 1u);
             jobs[0]();
             jobs.clear();
         }},
    };
    TempDir root;
    int copies = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = copy_home_from(two_provider_pristine(), root / std::to_string(copies++));
        fs::remove_all(home / "tmp");
        c.run(home);
        expect_private(home / "tmp");
    }
    ::umask(umask_before);
    set_repair_thread_starter_for_tests({});
}

TEST_F(TwoProviders, AJobCountsTheFileCodexHoldsAsSkipped) {
    std::vector<std::function<void()>> jobs;
    set_repair_thread_starter_for_tests([&](std::function<void()> body) -> Status {
        jobs.push_back(std::move(body));
        return {};
    });
    std::vector<std::string> ids;
    std::string held_path;
    auto rows = providers_of(state);
    for (auto& [i, p] : thread_ids_and_paths(state))
        if (rows[i] == "relay_a") {
            ids.push_back(i);
            if (held_path.empty()) held_path = p;
        }
    ASSERT_EQ(ids.size(), 2u);
    const std::string held_before = *platform::read_file(held_path);
    RepairPlace place{home, session_repair_status_path_in(home)};
    {
        HeldOpen codex(held_path);
        ASSERT_TRUE(codex.holding());
        ASSERT_TRUE(start_session_repair(place, "session", ids));
        ASSERT_EQ(jobs.size(), 1u);
        jobs[0]();
    }
    set_repair_thread_starter_for_tests({});
    Json status = session_repair_status_read_in(home);
    EXPECT_EQ(status["state"], "failed") << status.dump();
    EXPECT_EQ(status["message"], "部分会话正在写入或文件不可用，请稍后重试");
    EXPECT_EQ(status["skippedConcurrentFiles"], 1);
    EXPECT_EQ(status["changedSessionFiles"], 1);
    EXPECT_EQ(*platform::read_file(held_path), held_before);
    // The held session's row stays with its file; the other session moved.
    auto after = providers_of(state);
    EXPECT_EQ(after[ids[0]], "relay_a");
    EXPECT_EQ(after[ids[1]], "relay_b");
}

// A whole-home sync beside another program: a database it keeps locked
// makes the sync change nothing (no file names the new provider while the
// rows do not), and a rollout file Codex holds keeps its thread's row with
// it; the status counts what changed and its state and message agree.
TEST_F(TwoProviders, AWholeHomeSyncChangesRowsAndFilesTogetherOrNotAtAll) {
    std::vector<std::function<void()>> jobs;
    set_repair_thread_starter_for_tests([&](std::function<void()> body) -> Status {
        jobs.push_back(std::move(body));
        return {};
    });
    const auto rows = providers_of(state);
    std::string held_id, held_path;
    for (auto& [i, p] : thread_ids_and_paths(state))
        if (rows.at(i) == "relay_a" && held_path.empty()) held_id = i, held_path = p;
    struct Case {
        const char* name;
        bool lock_database;  // else: hold one relay_a rollout open
        const char* state;
        const char* message_start;
        int changed_files;
    };
    const Case cases[] = {
        {"database locked", true, "failed", "Provider sync skipped: Codex 数据库正被其他程序写入", 0},
        {"rollout held", false, "failed", "Provider sync incomplete: 1 session files in use", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto files_before = snapshot_files(home / "sessions");
        const auto rows_before = providers_of(state);
        {
            std::optional<sqlite::Database> writer;
            std::optional<HeldOpen> codex;
            if (c.lock_database) {
                writer = std::move(*sqlite::Database::open(state, sqlite::OpenMode::ReadWrite));
                ASSERT_TRUE(writer->execute("BEGIN IMMEDIATE"));
            } else {
                codex.emplace(held_path);
                ASSERT_TRUE(codex->holding());
            }
            jobs.clear();
            ASSERT_TRUE(start_session_repair(RepairPlace{home, session_repair_status_path_in(home)}, "all", {}));
            ASSERT_EQ(jobs.size(), 1u);
            jobs[0]();
        }
        Json status = session_repair_status_read_in(home);
        // It names the job's sessions: the user's alone.
        EXPECT_EQ(fs::status(session_repair_status_path_in(home)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(status["state"], c.state) << status.dump();
        EXPECT_TRUE(status["message"].get<std::string>().starts_with(c.message_start)) << status.dump();
        EXPECT_EQ(status["changedSessionFiles"], c.changed_files);
        const auto after = providers_of(state);
        if (c.lock_database) {
            EXPECT_EQ(after, rows_before);
            EXPECT_EQ(snapshot_files(home / "sessions"), files_before);
            EXPECT_EQ(status["sqliteRowsUpdated"], 0);
            continue;
        }
        EXPECT_EQ(*platform::read_file(held_path), files_before.at(held_path));
        for (auto& [id, p] : after) EXPECT_EQ(p, id == held_id ? "relay_a" : "relay_b") << id;
    }
    set_repair_thread_starter_for_tests({});
}

// The entries of a folder, none when it is missing.
std::size_t entries_in(const fs::path& dir) {
    std::error_code ec;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()));
}

// A rollout path that is a link: the sync rewrites the file it names and
// leaves the link, like every edit of a rollout file. A file outside the
// session folders is never touched: when it names another provider the sync
// says it left the file (and its thread's row) there, and a second sync says
// so again without making a backup; one that names the target already is no
// file left behind.
TEST(ProviderSyncLinks, ALinkedRolloutIsSyncedOrSaidToBeLeft) {
    struct Case {
        const char* name;
        const char* provider;  // of the thread whose rollout becomes a link
        const char* folder;    // where the file goes: below the home's root
        const char* message;
        std::uint64_t changed_files;
        bool left;  // the file stays as it was, and its row with it
    };
    const Case cases[] = {
        {"inside the session folders", "relay_a", ".codex/sessions/kept", "Provider sync complete", 2, false},
        {"outside the Codex home, another provider", "relay_a", "elsewhere",
         "Provider sync incomplete: 1 session files outside the session folders were left on their provider", 1, true},
        {"outside the Codex home, the target already", "relay_b", "elsewhere", "Provider sync complete", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path home = copy_home_from(two_provider_pristine(), root.path());
        const auto rows = providers_of(home / "state_5.sqlite");
        std::string id, linked;
        for (auto& [i, p] : thread_ids_and_paths(home / "state_5.sqlite"))
            if (rows.at(i) == c.provider && linked.empty()) id = i, linked = p;
        const fs::path file = root.path() / c.folder / fs::path(linked).filename();
        fs::create_directories(file.parent_path());
        fs::rename(linked, file);
        fs::create_symlink(file, linked);
        const std::string before = *platform::read_file(file);

        auto r = run_provider_sync(home, std::nullopt);
        EXPECT_EQ(r.outcome, SyncOutcome::Ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.changed_session_files, c.changed_files);
        EXPECT_EQ(r.outside_files, c.left ? std::vector<fs::path>{linked} : std::vector<fs::path>{});
        EXPECT_EQ(skipped_file_count(r), c.left ? 1u : 0u);  // a job with it is not done
        EXPECT_TRUE(fs::is_symlink(linked));
        const std::string after = platform::read_file(file).value_or("");
        if (c.left)
            EXPECT_EQ(after, before);
        else
            EXPECT_NE(after.find("\"model_provider\":\"relay_b\""), std::string::npos);
        for (auto& [i, p] : providers_of(home / "state_5.sqlite"))
            EXPECT_EQ(p, c.left && i == id ? "relay_a" : "relay_b") << i;

        const fs::path backups = home / "backups_state" / "provider-sync";
        const std::size_t made = entries_in(backups);
        auto again = run_provider_sync(home, std::nullopt);
        EXPECT_EQ(again.message, c.left ? c.message : "Provider sync already up to date");
        EXPECT_EQ(again.changed_session_files, 0u);
        EXPECT_EQ(entries_in(backups), made);
    }
}

TEST_F(TwoProviders, SuffixCleanerBacksUpAndNeverCreates) {
    {
        auto db = sqlite::Database::open(state, sqlite::OpenMode::ReadWrite);
        ASSERT_TRUE(db->execute("UPDATE threads SET model = 'gpt-fixture[1m]' WHERE rowid = 1"));
        ASSERT_TRUE(db->execute("UPDATE threads SET model = 'gpt-5[abc]' WHERE rowid = 2"));
    }
    const auto before = snapshot_db(state);
    auto r = codex_sqlite_sanitize_model_suffixes(home);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->scanned, 2u);
    EXPECT_EQ(r->updated, 1u);
    auto d = sqlite::Database::open(state, sqlite::OpenMode::ReadOnly);
    auto s = d->prepare("SELECT model FROM threads WHERE rowid = 1");
    ASSERT_TRUE(s->step());
    EXPECT_EQ(s->column_text(0), "gpt-fixture");
    // The backup holds what changed, not the databases.
    const fs::path suffix_backups = home / "backups_state" / "model-suffix";
    auto stamp = fs::directory_iterator(suffix_backups)->path();
    auto saved = json::parse(platform::read_file(stamp / "changes.json").value_or(""));
    ASSERT_TRUE(saved);
    ASSERT_EQ((*saved)["threads"].size(), 1u);
    EXPECT_EQ((*saved)["threads"][0]["model"], "gpt-fixture[1m]");
    EXPECT_EQ((*saved)["threads"][0]["db"], "state_5.sqlite");
    EXPECT_FALSE(fs::exists(stamp / "state_5.sqlite"));
    expect_private(suffix_backups);
    // A launch that finds a suffix each time keeps only the newest few backups.
    for (int run = 0; run < 7; ++run) {
        auto db = sqlite::Database::open(state, sqlite::OpenMode::ReadWrite);
        ASSERT_TRUE(db->execute("UPDATE threads SET model = 'gpt-fixture[1m]' WHERE rowid = 1"));
        ASSERT_TRUE(codex_sqlite_sanitize_model_suffixes(home));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(suffix_backups), fs::directory_iterator()), 5);

    TempDir empty;
    ASSERT_TRUE(codex_sqlite_sanitize_model_suffixes(empty.path()));
    EXPECT_FALSE(fs::exists(empty / "state_5.sqlite"));
    EXPECT_FALSE(fs::exists(empty / "logs_2.sqlite"));
}

// ---- all or nothing: each edit cut short at each of its durable points ----------------------

// What the edits change in a home, with the home's own folder written "@" so
// that two copies of one home compare equal.
struct HomeView {
    std::map<std::string, std::string> files;
    std::map<std::string, std::multiset<std::string>> state, dev, logs;
    std::string global_state;
    bool operator==(const HomeView&) const = default;
};

HomeView view_of(const fs::path& home) {
    const std::string root = home.parent_path().string();
    auto plain = [&](std::string t) {
        for (auto at = t.find(root); at != std::string::npos; at = t.find(root, at + 1)) t.replace(at, root.size(), "@");
        return t;
    };
    auto rows = [&](const fs::path& db) {
        std::map<std::string, std::multiset<std::string>> out;
        for (auto& [table, set] : snapshot_db(db))
            for (auto& row : set) out[table].insert(plain(row));
        return out;
    };
    HomeView v;
    for (auto& [p, t] : snapshot_files(home / "sessions")) v.files[fs::relative(p, home).string()] = t;
    v.state = rows(home / "state_5.sqlite");
    v.dev = rows(home / "sqlite" / "codex-dev.db");
    v.logs = rows(home / "logs_2.sqlite");
    v.global_state = platform::read_file(home / ".codex-global-state.json").value_or("");
    return v;
}

// A second state database beside state_5.sqlite, and a global state whose
// workspace root is written in the extended-length form, so that every edit
// changes two databases and sync changes the global state too.
void widen(const fs::path& home) {
    fs::create_directories(home / "sqlite");
    auto db = sqlite::Database::open(home / "state_5.sqlite", sqlite::OpenMode::ReadOnly);
    ASSERT_TRUE(db && db->backup_to(home / "sqlite" / "codex-dev.db"));
    testlib::write_text(home / ".codex-global-state.json", R"({"electron-saved-workspace-roots":["\\\\?\\C:\\ws"]})");
}

void add_model_suffixes(const fs::path& home) {
    for (const fs::path& db_path : {home / "state_5.sqlite", home / "sqlite" / "codex-dev.db"}) {
        auto db = sqlite::Database::open(db_path, sqlite::OpenMode::ReadWrite);
        ASSERT_TRUE(db && db->execute("UPDATE threads SET model = 'gpt-fixture[1m]'"));
    }
    auto logs = sqlite::Database::open(home / "logs_2.sqlite", sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(logs && logs->execute("INSERT INTO logs (ts, ts_nanos, level, target, feedback_log_body) "
                                      "VALUES (1, 0, 'INFO', 'codex', 'model=gpt-5[1m] effort=high')"));
}

std::vector<std::string> relay_a_ids(const fs::path& home) {
    std::vector<std::string> ids;
    for (auto& [id, p] : providers_of(home / "state_5.sqlite"))
        if (p == "relay_a") ids.push_back(id);
    return ids;
}

struct CutEdit {
    const char* name;
    std::function<void(const fs::path& home)> prepare;
    std::function<void(const fs::path& home, support::StepSeam seam)> run;
};

TEST(ProviderSyncEdits, EveryEditCutShortAtAnyPointEndsAsBeforeOrAfter) {
    const std::vector<CutEdit> edits = {
        {"provider sync", widen,
         [](const fs::path& home, support::StepSeam seam) { (void)run_provider_sync(home, std::nullopt, seam); }},
        {"session repair", widen,
         [](const fs::path& home, support::StepSeam seam) {
             (void)run_session_repair_for_ids(home, "relay_b", relay_a_ids(home), seam);
         }},
        {"model-suffix clean-up",
         [](const fs::path& home) {
             widen(home);
             add_model_suffixes(home);
         },
         [](const fs::path& home, support::StepSeam seam) { (void)codex_sqlite_sanitize_model_suffixes(home, seam); }},
    };
    TempDir root;
    int copies = 0;
    auto fresh = [&](const CutEdit& e) {
        fs::path home = copy_home_from(two_provider_pristine(), root / std::to_string(copies++));
        e.prepare(home);
        return home;
    };
    for (const auto& edit : edits) {
        // The whole edit once, to know its result and its durable points.
        const fs::path reference = fresh(edit);
        const HomeView before = view_of(reference);
        std::vector<std::string> steps;
        edit.run(reference, [&](std::string_view, std::string_view step) { steps.emplace_back(step); });
        const HomeView after = view_of(reference);
        ASSERT_NE(before, after) << edit.name;
        ASSERT_GE(steps.size(), 5u) << edit.name;  // prepared, changing and at least one per database

        for (std::size_t k = 0; k < steps.size(); ++k) {
            const fs::path home = fresh(edit);
            ASSERT_EQ(view_of(home), before) << edit.name;
            std::fflush(nullptr);
            pid_t pid = ::fork();
            if (pid == 0) {
                std::size_t passed = 0;
                edit.run(home, [&](std::string_view, std::string_view) {
                    if (passed++ == k) ::_exit(0);  // the end a kill -9 would make, right after the point
                });
                ::_exit(3);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << edit.name << " did not reach " << steps[k];
            // What the next edit of the home does first.
            ASSERT_TRUE(open_home_edits(home)) << edit.name;
            const HomeView now = view_of(home);
            if (steps[k] == "prepared") EXPECT_EQ(now, before) << edit.name << ", cut after " << steps[k];
            else EXPECT_EQ(now, after) << edit.name << ", cut after step " << k << " (" << steps[k] << ")";
            EXPECT_TRUE(fs::is_empty(support::home_journal_dir(home)) ||
                        std::none_of(fs::directory_iterator(support::home_journal_dir(home)), fs::directory_iterator(),
                                     [](const auto& e) { return e.path().extension() == ".json"; }))
                << edit.name << " left a record after " << steps[k];
        }
    }
}

}  // namespace
}  // namespace vv::provider_sync
