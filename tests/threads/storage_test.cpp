// Layout detection, value conversions, the session-folder bounds and the
// layouts the Codex CLI does not write (sessions, automation runs, job items).
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <thread>
#include <limits>

#include "codex_home.h"
#include "common/crypto.h"
#include "threads/delete.h"
#include "threads/markdown.h"
#include "threads/rollout_lines.h"
#include "threads/storage.h"

namespace vv::threads {
namespace {

using testlib::TempDir;

sqlite::Database made(const fs::path& p, const std::string& sql) {
    auto db = sqlite::Database::open(p, sqlite::OpenMode::ReadWriteCreate);
    EXPECT_TRUE(db);
    std::size_t start = 0;
    while (start < sql.size()) {
        auto end = sql.find(';', start);
        std::string one = sql.substr(start, end - start);
        if (one.find_first_not_of(" \n") != std::string::npos) {
            EXPECT_TRUE(db->execute(one)) << one;
        }
        start = end == std::string::npos ? sql.size() : end + 1;
    }
    return std::move(*db);
}

TEST(ThreadStoreSchema, LayoutsAreRecognisedInOrder) {
    struct Case {
        const char* sql;
        ThreadStoreSchema schema;
    };
    const Case cases[] = {
        {"CREATE TABLE sessions (id, title); CREATE TABLE threads (id, title, rollout_path)", ThreadStoreSchema::Sessions},
        {"CREATE TABLE sessions (id); CREATE TABLE threads (id, title, rollout_path)", ThreadStoreSchema::Threads},
        {"CREATE TABLE sessions (id, title); CREATE TABLE messages (x); CREATE TABLE threads (id, title, rollout_path)",
         ThreadStoreSchema::Unsupported},
        {"CREATE TABLE threads (id, title)", ThreadStoreSchema::Unsupported},
        {"CREATE TABLE threads (id, title); CREATE TABLE automation_runs (thread_id)", ThreadStoreSchema::AutomationRuns},
        {"CREATE TABLE automation_runs (other)", ThreadStoreSchema::Unsupported},
        {"CREATE TABLE x (id); CREATE VIEW threads AS SELECT 1 AS id, 2 AS title, 3 AS rollout_path",
         ThreadStoreSchema::Unsupported},
    };
    int n = 0;
    for (const auto& c : cases) {
        TempDir dir;
        auto db = made(dir / "s.sqlite", c.sql);
        auto schema = thread_store_detect_schema(db);
        ASSERT_TRUE(schema);
        EXPECT_EQ(*schema, c.schema) << "case " << n++ << ": " << c.sql;
    }
}

// Which files of a home are its state databases and which one is used. Each
// row lays out the "sqlite" folder (file name -> its marker table, "" for a
// database with none, "text" for a file that is no database), whether
// state_5.sqlite has a threads table ("" for no file), and the answers.
TEST(ThreadStoreDiscovery, CandidatesAndTheResolvedDatabase) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> sqlite_folder;
        std::string state_table;
        std::vector<std::string> candidates;
        std::string resolved;
    };
    const std::vector<Row> rows = {
        {"empty home", {}, "", {"state_5.sqlite"}, "state_5.sqlite"},
        {"mixed folder",
         {{"b.sqlite", "threads"}, {"a.db", "automation_runs"}, {"codex-dev.db", "inbox_items"}},
         "threads",
         {"sqlite/codex-dev.db", "sqlite/a.db", "sqlite/b.sqlite", "state_5.sqlite"},
         "sqlite/b.sqlite"},
        {"only automation runs, no state file", {{"a.db", "automation_runs"}}, "", {"sqlite/a.db", "state_5.sqlite"},
         "sqlite/a.db"},
        {"only automation runs, state file without threads",
         {{"a.db", "automation_runs"}},
         "notes",
         {"sqlite/a.db", "state_5.sqlite"},
         "sqlite/a.db"},
        {"names that are no candidates",
         {{"x.DB", "threads"}, {"x.sqlite-wal", "threads"}, {".db", "threads"}, {"notes.txt", "threads"},
          {"z.sqlite", ""}, {"t.sqlite3", "text"}},
         "threads",
         {"state_5.sqlite"},
         "state_5.sqlite"},
        {"only the exact development name goes first",
         {{"Codex-Dev.db", "threads"}, {"codex-dev.db", "inbox_items"}, {"A.sqlite3", "threads"}},
         "",
         {"sqlite/codex-dev.db", "sqlite/A.sqlite3", "sqlite/Codex-Dev.db", "state_5.sqlite"},
         "sqlite/A.sqlite3"},
    };
    for (const auto& r : rows) {
        TempDir tmp;
        const fs::path home = tmp.path();
        fs::create_directories(home / "sqlite" / "y.db");  // a folder is no candidate either
        for (const auto& [file, table] : r.sqlite_folder) {
            if (table == "text") {
                ASSERT_TRUE(platform::write_new_file_durable(home / "sqlite" / file, "not a database",
                                                             platform::FileAccess::Normal));
            } else {
                made(home / "sqlite" / file, table.empty() ? "CREATE TABLE other (x)" : "CREATE TABLE " + table + " (id)");
            }
        }
        if (!r.state_table.empty()) made(home / "state_5.sqlite", "CREATE TABLE " + r.state_table + " (id)");
        std::vector<std::string> got;
        for (const auto& c : codex_state_db_candidates(home)) got.push_back(c.lexically_relative(home).string());
        EXPECT_EQ(got, r.candidates) << r.name;
        EXPECT_EQ(codex_state_db_resolve(home).lexically_relative(home).string(), r.resolved) << r.name;
    }
}

TEST(ThreadStoreValues, ConversionsBetweenSqliteAndJson) {
    EXPECT_EQ(sql_value_to_json(sqlite::Value(2.0)).dump(), "2.0");
    EXPECT_EQ(sql_value_to_json(sqlite::Value(std::int64_t{2})).dump(), "2");
    EXPECT_TRUE(sql_value_to_json(sqlite::Value(std::numeric_limits<double>::infinity())).is_null());
    EXPECT_EQ(sql_value_to_json(sqlite::Value(std::string("a\xff"))), "a\xEF\xBF\xBD");
    EXPECT_EQ(sql_value_to_json(sqlite::Blob{"\x01\x02"}), "AQI=");
    EXPECT_EQ(json_to_sql_value(Json(2.0)), sqlite::Value(2.0));
    EXPECT_EQ(json_to_sql_value(Json(2)), sqlite::Value(std::int64_t{2}));
    EXPECT_EQ(json_to_sql_value(Json(true)), sqlite::Value(std::int64_t{1}));
    EXPECT_EQ(json_to_sql_value(Json(std::numeric_limits<std::uint64_t>::max())),
              sqlite::Value(static_cast<double>(std::numeric_limits<std::uint64_t>::max())));
    EXPECT_EQ(json_to_sql_value(Json::parse(R"({"a": [1, 2]})")), sqlite::Value(std::string(R"({"a":[1,2]})")));
    EXPECT_EQ(json_to_sql_value(Json(nullptr)), sqlite::Value(sqlite::Null{}));
    EXPECT_EQ(strip_local_prefix("local:local:x"), "local:x");
    EXPECT_EQ(strip_local_prefix("LOCAL:x"), "LOCAL:x");
    EXPECT_EQ(strip_local_prefix("local:"), "");
}

TEST(ThreadStoreFiles, RolloutLookupDepthAndLinks) {
    TempDir dir;
    fs::create_directories(dir / "a/b/c/d/e");
    // Three folders below the start folder is the deepest a depth of 4 reaches.
    for (const char* f : {"a/b/c/d/rollout-x-id3.jsonl", "a/b/c/d/e/rollout-x-id4.jsonl"})
        ASSERT_TRUE(platform::write_new_file_durable(dir / f, "", platform::FileAccess::Normal));
    EXPECT_EQ(find_rollout_file_by_suffix(dir / "a", "-id3.jsonl", 4), dir / "a/b/c/d/rollout-x-id3.jsonl");
    EXPECT_FALSE(find_rollout_file_by_suffix(dir / "a", "-id4.jsonl", 4));
    EXPECT_FALSE(find_rollout_file_by_suffix(dir / "a", "-id3.jsonl", 0));
    fs::create_directories(dir / "s");
    fs::create_directory_symlink(dir / "a/b/c/d", dir / "s/link");
    EXPECT_FALSE(find_rollout_file_by_suffix(dir / "s", "-id3.jsonl", 4));
}

TEST(ThreadStoreFiles, SessionFolderBounds) {
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home / "sessions/2026");
    fs::create_directories(home / "archived_sessions");
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", home / "sessions/escape");
    ASSERT_TRUE(platform::write_new_file_durable(home / "sessions/2026/r.jsonl", "", platform::FileAccess::Normal));
    struct Case {
        fs::path path;
        bool inside;
    };
    const Case cases[] = {
        {home / "sessions/2026/r.jsonl", true},
        {home / "sessions/2026/not-yet.jsonl", true},
        {home / "sessions/new/deeper/r.jsonl", true},
        {home / "archived_sessions/r.jsonl", true},
        {"sessions/2026/r.jsonl", true},  // relative to the home
        {home / "sessions/../config.toml", false},
        {home / "sessions/escape/r.jsonl", false},
        {home / "sessions", false},
        {home / "config.toml", false},
        {dir / "outside/r.jsonl", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rollout_path_within_sessions(home, c.path), c.inside) << c.path;
}

TEST(ThreadStoreFiles, ARewriteNeverDropsLinesWrittenMeanwhile) {
    TempDir dir;
    const fs::path f = dir / "r.jsonl";
    ASSERT_TRUE(platform::write_new_file_durable(f, "one\r\ntwo\nlast", platform::FileAccess::Normal));
    int passes = 0;
    auto r = rewrite_lines(f, [&](std::string_view content, std::string_view ending) -> std::optional<std::string> {
        // The app appends a line while the first pass reads the file.
        if (content == "one" && passes++ == 0) {
            EXPECT_TRUE(testlib::append_text(f, "\nappended"));
        }
        if (content == "two") return std::string("TWO") + std::string(ending);
        return std::nullopt;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, LineRewrite::Replaced);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(platform::read_file(f).value_or(""), "one\r\nTWO\nlast\nappended");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A file another process holds open for writing is left alone.
    std::string cmd = "sh -c 'exec 3>>" + f.string() + "; sleep 3' & echo $!";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[32] = {0};
    ASSERT_TRUE(std::fgets(buf, sizeof buf, p));
    ::pclose(p);
    const int holder = std::atoi(buf);
    for (int i = 0; i < 50 && !platform::files_open_for_writing_by_others().contains(*platform::file_id(f)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto busy = rewrite_lines(f, [](std::string_view, std::string_view) -> std::optional<std::string> { return "x\n"; });
    ASSERT_TRUE(busy);
    EXPECT_EQ(*busy, LineRewrite::InUse);
    EXPECT_EQ(platform::read_file(f).value_or(""), "one\r\nTWO\nlast\nappended");
    ::kill(holder, SIGTERM);
}

TEST(ThreadStoreLayouts, SessionsLayoutDeletesAndRestoresMessages) {
    TempDir dir;
    const fs::path db = dir / "home/sqlite/codex-dev.db";
    fs::create_directories(db.parent_path());
    {
        auto d = made(db, "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT);"
                          "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, body BLOB);"
                          "INSERT INTO sessions VALUES ('local:s1', 'T');"
                          "INSERT INTO messages VALUES (1, 'local:s1', x'00ff'), (2, 'local:s1', NULL), (3, 'other', 'x')");
    }
    const auto before = testing_codex::snapshot_db(db);
    StoreScope scope{dir / "home", {db}, dir / "backups", {}};
    // The sessions layout takes the id exactly as sent.
    EXPECT_EQ(delete_thread_everywhere(scope, "s1").message, "Session not found in local storage");
    auto r = delete_thread_everywhere(scope, "local:s1");
    ASSERT_EQ(r.status, DeleteStatus::LocalDeleted) << r.message;
    EXPECT_EQ(testing_codex::snapshot_db(db)["messages"].size(), 1u);
    auto u = restore_thread_backup(scope, *r.undo_token);
    ASSERT_EQ(u.status, DeleteStatus::Undone) << u.message;
    EXPECT_EQ(testing_codex::snapshot_db(db), before);
}

TEST(ThreadStoreLayouts, JobItemsAreReleasedAndTakenBackAndChildRowsRestored) {
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path db = home / "state_5.sqlite";
    fs::create_directories(home / "sessions");
    {
        auto d = made(db,
                      "CREATE TABLE threads (id TEXT PRIMARY KEY, title TEXT, rollout_path TEXT, score REAL);"
                      "CREATE TABLE thread_goals (thread_id TEXT, goal TEXT);"
                      "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);"
                      "CREATE TABLE agent_job_items (id TEXT PRIMARY KEY, assigned_thread_id TEXT);"
                      "INSERT INTO threads VALUES ('t1', 'one', '', 1e999), ('t2', 'two', NULL, 0.5);"
                      "INSERT INTO thread_goals VALUES ('t1', 'g');"
                      "INSERT INTO thread_spawn_edges VALUES ('t2', 't1'), ('t2', 'x');"
                      "INSERT INTO agent_job_items VALUES ('j1', 't1'), ('j2', 't2')");
    }
    const auto before = testing_codex::snapshot_db(db);
    StoreScope scope{home, {db}, dir / "backups", {}};
    auto r = delete_thread_everywhere(scope, "t1");
    ASSERT_EQ(r.status, DeleteStatus::LocalDeleted) << r.message;
    auto mid = testing_codex::snapshot_db(db);
    EXPECT_EQ(mid["agent_job_items"].count("3:j1|0:|"), 1u);  // released, not deleted
    EXPECT_EQ(mid["thread_spawn_edges"].size(), 1u);
    auto u = restore_thread_backup(scope, *r.undo_token);
    ASSERT_EQ(u.status, DeleteStatus::Undone) << u.message;
    EXPECT_EQ(testing_codex::snapshot_db(db), before);  // the infinite REAL too

    // A job item that another thread took meanwhile blocks the undo.
    auto again = delete_thread_everywhere(scope, "t1");
    {
        auto d = sqlite::Database::open(db, sqlite::OpenMode::ReadWrite);
        ASSERT_TRUE(d->execute("UPDATE agent_job_items SET assigned_thread_id = 't2' WHERE id = 'j1'"));
    }
    EXPECT_EQ(restore_thread_backup(scope, *again.undo_token).message,
              "restore conflict: agent_job_items row already assigned");
    EXPECT_EQ(testing_codex::snapshot_db(db)["threads"].size(), 1u);
}

TEST(ThreadStoreLayouts, AutomationRunsFindTheirRolloutInsideTheHomeOnly) {
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path db = home / "sqlite" / "codex-dev.db";
    fs::create_directories(db.parent_path());
    fs::create_directories(home / "sessions/2026");
    fs::create_directories(dir / "sessions");  // above the home: never searched
    const std::string meta = R"({"type":"session_meta","payload":{"id":"local:run1"}})";
    const std::string msg =
        R"({"type":"response_item","timestamp":"bad","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi\r\nthere"},{"type":"input_image","image_url":"data:x"}]}})";
    ASSERT_TRUE(platform::write_new_file_durable(dir / "sessions/rollout-a.jsonl", meta + "\n" + msg + "\n",
                                                 platform::FileAccess::Normal));
    {
        auto d = made(db, "CREATE TABLE automation_runs (thread_id TEXT, thread_title TEXT);"
                          "INSERT INTO automation_runs VALUES ('run1', 'Plan: a/b?')");
    }
    auto e = export_markdown_task(home, {db}, "local:run1", "");
    EXPECT_EQ(e.message, "会话缺少 rollout 文件路径");
    ASSERT_TRUE(platform::write_new_file_durable(home / "sessions/2026/rollout-b.jsonl", meta + "\n" + msg + "\n",
                                                 platform::FileAccess::Normal));
    e = export_markdown_task(home, {db}, "local:run1", "");
    ASSERT_EQ(e.status, ExportStatus::Exported) << e.message;
    EXPECT_EQ(*e.filename, "Plan a b-run1.md");
    EXPECT_EQ(*e.markdown, "# Plan: a/b?\n\n### User\n\nhi\nthere\n\n> Image attachment\n");
    StoreScope scope{home, {db}, dir / "backups", {}};
    auto r = delete_thread_everywhere(scope, "run1");
    ASSERT_EQ(r.status, DeleteStatus::LocalDeleted);
    EXPECT_EQ(restore_thread_backup(scope, *r.undo_token).status, DeleteStatus::Undone);
}

TEST(ThreadStoreMarkdown, FileNamesAndTimes) {
    struct Case {
        std::string title, id, name;
    };
    const Case cases[] = {
        {"Plan: a/b?", "x", "Plan a b-x.md"},
        {"  \t ", "x", "Untitled session-x.md"},
        {std::string(100, 'a'), "a:b/c", std::string(80, 'a') + "-a-b-c.md"},
        {"..dots..", "", "dots-.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(markdown_file_name(c.title, c.id), c.name) << c.title;
    testlib::ScopedEnv tz("TZ", "UTC");
    tzset();
    EXPECT_EQ(markdown_local_time("2026-01-02T03:04:05.678Z"), std::optional<std::string>("2026-01-02 03:04:05"));
    EXPECT_FALSE(markdown_local_time("yesterday"));
}

}  // namespace
}  // namespace vv::threads
