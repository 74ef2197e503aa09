// The thread store on homes made by the real Codex CLI: delete, undo, move,
// lookups, usage history and export, comparing rows and lines before and after.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "codex_home.h"
#include "common/crypto.h"
#include "common/json_reader.h"
#include "platform/dir.h"
#include "platform/file_copy.h"
#include "threads/delete.h"
#include "threads/lookups.h"
#include "threads/markdown.h"
#include "threads/rollout_lines.h"
#include "threads/storage.h"
#include "threads/usage.h"

namespace vv::threads {
namespace {

using namespace vv::testing_codex;
using testlib::TempDir;

class RealHome : public ::testing::Test {
protected:
    void SetUp() override {
        home = copy_home(root.path());
        state = home / "state_5.sqlite";
        threads = thread_ids_and_paths(state);
        ASSERT_EQ(threads.size(), 3u);
        scope = StoreScope{home, thread_store_db_list(state, codex_state_db_candidates(home)), root / "data" / "backups", {}};
    }
    sqlite::Database edit() {
        auto db = sqlite::Database::open(state, sqlite::OpenMode::ReadWrite);
        EXPECT_TRUE(db);
        return std::move(*db);
    }
    TempDir root;
    fs::path home, state;
    std::vector<std::pair<std::string, std::string>> threads;
    StoreScope scope;
};

// Rows of the thread id in a table of one of the home's databases.
std::int64_t rows_of(const fs::path& db_path, const std::string& table, const std::string& id) {
    auto db = sqlite::Database::open(db_path, sqlite::OpenMode::ReadOnly);
    if (!db) return -1;
    auto s = db->prepare("SELECT COUNT(*) FROM " + sqlite::quote_identifier(table) + " WHERE thread_id = ?1");
    if (!s || !s->bind_text(1, id) || !s->step().value_or(false)) return -1;
    return s->column_int(0);
}


// Another program with a rollout file open: a child process that appends a
// line and, when asked to hold, keeps the file open until released.
class Writer {
public:
    Writer(const fs::path& file, bool hold) {
        EXPECT_EQ(::pipe(ready_), 0);
        EXPECT_EQ(::pipe(release_), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
            const char line[] = "{\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\"}}\n";
            bool ok = fd >= 0 && ::write(fd, line, sizeof line - 1) == static_cast<ssize_t>(sizeof line - 1);
            char c = ok ? '1' : '0';
            (void)!::write(ready_[1], &c, 1);
            if (hold) (void)!::read(release_[0], &c, 1);
            ::_exit(ok ? 0 : 1);
        }
        char c = 0;
        EXPECT_EQ(::read(ready_[0], &c, 1), 1);
        EXPECT_EQ(c, '1');
        if (!hold) finish();
    }
    ~Writer() { finish(); }
    void finish() {
        if (pid_ <= 0) return;
        char c = 'x';
        (void)!::write(release_[1], &c, 1);
        int status = 0;
        EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) ::close(fd);
    }

private:
    int ready_[2] = {-1, -1}, release_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// The names in the backup folder besides the journal.
std::vector<std::string> backup_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : platform::list_directory(dir).value_or(std::vector<platform::DirEntry>{}))
        if (e.name != "journal") out.push_back(e.name);
    return out;
}

TEST_F(RealHome, DeleteThenUndoPutsBackEveryRowAndEveryByte) {
    const auto rows_before = snapshot_db(state);
    const auto files_before = snapshot_files(home / "sessions");
    const HomeState home_before = home_state(home);
    const auto& [id, rollout] = threads[0];
    // What Codex keeps of the thread besides its row and rollout file.
    const std::vector<std::pair<fs::path, std::string>> kept = {{home / "thread_history_1.sqlite", "thread_items"},
                                                                {home / "thread_history_1.sqlite", "thread_turns"},
                                                                {state, "thread_read_receipts"}};
    for (const auto& [db, table] : kept) ASSERT_GT(rows_of(db, table, id), 0) << table;

    auto deleted = delete_thread_everywhere(scope, "local:" + id);
    ASSERT_EQ(deleted.status, DeleteStatus::LocalDeleted) << deleted.message;
    EXPECT_EQ(deleted.session_id, id);
    EXPECT_EQ(deleted.message, "已从本地存储删除");
    EXPECT_FALSE(fs::exists(rollout));
    EXPECT_TRUE(fs::exists(threads[1].second));
    auto after = snapshot_db(state);
    EXPECT_EQ(after["threads"].size(), rows_before.at("threads").size() - 1);
    for (const auto& [db, table] : kept) EXPECT_EQ(rows_of(db, table, id), 0) << table;
    EXPECT_GT(rows_of(home / "thread_history_1.sqlite", "thread_items", threads[1].first), 0);

    auto backup = read_delete_backup(scope.backups_dir, *deleted.undo_token);
    ASSERT_TRUE(backup);
    EXPECT_EQ((*backup)["session_id"], id);
    ASSERT_TRUE((*backup)["tables"].contains("__files"));
    EXPECT_EQ((*backup)["tables"]["__files"][0]["path"], rollout);

    auto undone = restore_thread_backup(scope, *deleted.undo_token);
    ASSERT_EQ(undone.status, DeleteStatus::Undone) << undone.message;
    EXPECT_EQ(undone.session_id, id);
    EXPECT_TRUE(home_state(home) == home_before) << differences(home_state(home), home_before);

    // The same token again finds everything back as saved: done, nothing written.
    auto twice = restore_thread_backup(scope, *deleted.undo_token);
    EXPECT_EQ(twice.status, DeleteStatus::Undone) << twice.message;
    EXPECT_TRUE(home_state(home) == home_before) << differences(home_state(home), home_before);

    // The Codex CLI resumes the restored thread.
    ASSERT_TRUE(make_codex_home(home, "--resume " + id + " --cwd " + shell_quote((root / "wsA").string())));
    auto lines_after_resume = platform::read_file(rollout);
    ASSERT_TRUE(lines_after_resume);
    EXPECT_GT(lines_after_resume->size(), files_before.at(rollout).size());
    EXPECT_TRUE(lines_after_resume->starts_with(files_before.at(rollout)));
}

// With a thread deleted (its history and receipts with it), Codex still
// starts threads and resumes the others.
TEST_F(RealHome, CodexKeepsWorkingAfterADelete) {
    auto deleted = delete_thread_everywhere(scope, threads[0].first);
    ASSERT_EQ(deleted.status, DeleteStatus::LocalDeleted) << deleted.message;
    const std::string ws = shell_quote((root / "wsA").string());
    ASSERT_TRUE(make_codex_home(home, "--cwd " + ws));
    ASSERT_TRUE(make_codex_home(home, "--resume " + threads[1].first + " --cwd " + ws));
    const auto now = thread_ids_and_paths(state);
    EXPECT_EQ(now.size(), threads.size());
    for (const auto& [id, path] : now) EXPECT_NE(id, threads[0].first);
    EXPECT_GT(rows_of(home / "thread_history_1.sqlite", "thread_turns", threads[1].first), 1);
}

// Codex holds a session's rollout file open while it runs a turn; a delete
// then would lose the rest of the turn and leave a thread no undo could mend.
TEST_F(RealHome, ADeleteWaitsForCodexToFinishWritingTheThread) {
    const auto& [id, rollout] = threads[0];
    const fs::path go = root / "answer-now";
    bool resumed = false;
    std::thread codex([&] {
        resumed = make_codex_home(home, "--resume " + id + " --cwd " + shell_quote((root / "wsA").string()) +
                                            " --hold " + shell_quote(go.string()));
    });
    // The turn has begun once Codex holds the file open for writing.
    bool writing = false;
    for (int tries = 0; tries < 6000 && !writing; ++tries) {
        writing = open_for_writing_elsewhere(rollout);
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(writing);
    auto refused = delete_thread_everywhere(scope, id);
    EXPECT_EQ(refused.status, DeleteStatus::Failed);
    EXPECT_EQ(refused.message, "该对话的记录文件正在被其他程序写入（Codex 可能正在运行这个对话），请等它结束后再删除");
    EXPECT_FALSE(refused.undo_token);
    EXPECT_TRUE(fs::exists(rollout));
    EXPECT_EQ(thread_ids_and_paths(state).size(), threads.size());
    ASSERT_TRUE(platform::write_new_file_durable(go, "", platform::FileAccess::Normal));
    codex.join();
    ASSERT_TRUE(resumed);

    // Codex done, the delete goes through and its undo brings back the whole turn.
    const HomeState before = home_state(home);
    auto deleted = delete_thread_everywhere(scope, id);
    ASSERT_EQ(deleted.status, DeleteStatus::LocalDeleted) << deleted.message;
    auto undone = restore_thread_backup(scope, *deleted.undo_token);
    ASSERT_EQ(undone.status, DeleteStatus::Undone) << undone.message;
    EXPECT_TRUE(home_state(home) == before) << differences(home_state(home), before);
}

// After a move Codex resumes the thread in the new folder and keeps it there.
TEST_F(RealHome, CodexResumesAMovedThreadInItsNewFolder) {
    const auto& [id, rollout] = threads[0];
    const fs::path target = root / "wsB";
    auto moved = move_thread_task(scope, id, target.string());
    ASSERT_EQ(moved["status"], "moved") << moved.dump();
    ASSERT_TRUE(make_codex_home(home, "--resume " + id + " --cwd " + shell_quote(target.string())));
    auto db = sqlite::Database::open(state, sqlite::OpenMode::ReadOnly);
    auto s = db->prepare("SELECT cwd FROM threads WHERE id = ?1");
    ASSERT_TRUE(s->bind_text(1, id) && s->step());
    EXPECT_EQ(s->column_text(0), target.string());
    std::string last_turn_cwd;
    ASSERT_TRUE(for_each_line(rollout, [&](std::string_view line, std::string_view) {
        auto j = json::parse(line);
        if (j && (*j)["type"] == "turn_context") last_turn_cwd = (*j)["payload"].value("cwd", "");
        return true;
    }));
    EXPECT_EQ(last_turn_cwd, target.string());
}

TEST_F(RealHome, AThreadInTwoDatabasesIsDeletedAndRestoredInBoth) {
    fs::create_directories(home / "sqlite");
    fs::path second = home / "sqlite" / "codex-dev.db";
    {
        auto db = sqlite::Database::open(state, sqlite::OpenMode::ReadOnly);
        ASSERT_TRUE(db && db->backup_to(second));
    }
    scope.databases = thread_store_db_list(state, codex_state_db_candidates(home));
    ASSERT_EQ(scope.databases.size(), 2u);
    const auto first_before = snapshot_db(state), second_before = snapshot_db(second);
    const auto files_before = snapshot_files(home / "sessions");

    auto deleted = delete_thread_everywhere(scope, threads[1].first);
    ASSERT_EQ(deleted.status, DeleteStatus::LocalDeleted) << deleted.message;
    EXPECT_EQ(deleted.message, "已从 2 个本地存储删除");
    EXPECT_EQ(snapshot_db(second)["threads"].size(), 2u);

    auto undone = restore_thread_backup(scope, *deleted.undo_token);
    ASSERT_EQ(undone.status, DeleteStatus::Undone) << undone.message;
    EXPECT_EQ(snapshot_db(state), first_before);
    EXPECT_EQ(snapshot_db(second), second_before);
    EXPECT_EQ(snapshot_files(home / "sessions"), files_before);
}

TEST_F(RealHome, DeleteNeverRemovesAFileOutsideTheSessionFolders) {
    const fs::path outside = root / "precious.jsonl";
    ASSERT_TRUE(platform::write_new_file_durable(outside, "keep me\n", platform::FileAccess::Normal));
    ASSERT_TRUE(edit().execute("UPDATE threads SET rollout_path = ?1 WHERE id = ?2",
                               {sqlite::Value(outside.string()), sqlite::Value(threads[2].first)}));
    // A link inside the session folders that points outside does not count either.
    fs::create_symlink(outside, home / "sessions" / "link.jsonl");
    ASSERT_TRUE(edit().execute("UPDATE threads SET rollout_path = ?1 WHERE id = ?2",
                               {sqlite::Value((home / "sessions" / "link.jsonl").string()),
                                sqlite::Value(threads[1].first)}));
    // A move refuses what it cannot carry out; a delete says the file stayed.
    auto moved = move_thread_task(scope, threads[2].first, (root / "wsB").string());
    EXPECT_EQ(moved["status"], "failed");
    EXPECT_EQ(moved["message"], "对话未移动：rollout 文件不在 Codex 数据目录内");
    for (int i : {2, 1}) {
        auto r = delete_thread_everywhere(scope, threads[i].first);
        ASSERT_EQ(r.status, DeleteStatus::LocalDeleted) << r.message;
        const std::string named = i == 2 ? outside.string() : (home / "sessions" / "link.jsonl").string();
        EXPECT_EQ(r.message, "已从本地存储删除；rollout 文件不在 Codex 数据目录内，已保留：" + named);
        auto backup = read_delete_backup(scope.backups_dir, *r.undo_token);
        EXPECT_FALSE((*backup)["tables"].contains("__files"));
    }
    EXPECT_EQ(platform::read_file(outside).value_or(""), "keep me\n");
    EXPECT_TRUE(fs::is_symlink(home / "sessions" / "link.jsonl"));
}

TEST_F(RealHome, ALockedDatabaseFailsCleanlyAndKeepsEverything) {
    const auto rows_before = snapshot_db(state);
    auto holder = edit();
    ASSERT_TRUE(holder.execute("BEGIN IMMEDIATE"));
    auto r = delete_thread_everywhere(scope, threads[0].first);
    EXPECT_EQ(r.status, DeleteStatus::Failed);
    EXPECT_EQ(r.message, "database is locked");
    ASSERT_TRUE(holder.execute("ROLLBACK"));
    EXPECT_EQ(snapshot_db(state), rows_before);
    EXPECT_TRUE(fs::exists(threads[0].second));

    // A writer that finishes within the busy timeout is waited for.
    ASSERT_TRUE(holder.execute("BEGIN IMMEDIATE"));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)holder.execute("COMMIT");
    });
    auto waited = delete_thread_everywhere(scope, threads[0].first);
    release.join();
    EXPECT_EQ(waited.status, DeleteStatus::LocalDeleted) << waited.message;
}

TEST_F(RealHome, BlobColumnsComeBackAsBlobs) {
    const std::string bytes("\x00\x01\xffpng", 6);
    ASSERT_TRUE(edit().execute("ALTER TABLE threads ADD COLUMN icon BLOB"));
    ASSERT_TRUE(edit().execute("UPDATE threads SET icon = ?1 WHERE id = ?2",
                               {sqlite::Blob{bytes}, sqlite::Value(threads[0].first)}));
    const auto before = snapshot_db(state);
    auto r = delete_thread_everywhere(scope, threads[0].first);
    ASSERT_EQ(r.status, DeleteStatus::LocalDeleted);
    ASSERT_EQ(restore_thread_backup(scope, *r.undo_token).status, DeleteStatus::Undone);
    EXPECT_EQ(snapshot_db(state), before);

    // A backup written without type marks: the declared BLOB column decides.
    auto again = delete_thread_everywhere(scope, threads[0].first);
    auto path = thread_backup_path(scope.backups_dir, *again.undo_token);
    auto backup = read_delete_backup(scope.backups_dir, *again.undo_token);
    backup->erase("typed_cells");
    fs::remove(path);
    ASSERT_TRUE(platform::write_new_file_durable(path, backup->dump(2), platform::FileAccess::Normal));
    ASSERT_EQ(restore_thread_backup(scope, *again.undo_token).status, DeleteStatus::Undone);
    EXPECT_EQ(snapshot_db(state), before);
}

// Backups edited by hand (or by anything else) are refused before a write.
TEST_F(RealHome, UndoRefusesBackupsItCannotTrust) {
    auto r = delete_thread_everywhere(scope, threads[0].first);
    ASSERT_EQ(r.status, DeleteStatus::LocalDeleted);
    const fs::path path = thread_backup_path(scope.backups_dir, *r.undo_token);
    const Json original = *read_delete_backup(scope.backups_dir, *r.undo_token);
    const std::string elsewhere = (root / "elsewhere.jsonl").string();
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no tables", [](Json& b) { b.erase("tables"); }, "Backup holds nothing to restore: " + *r.undo_token},
        {"empty tables", [](Json& b) { b["tables"] = Json::object(); }, "Backup holds nothing to restore: " + *r.undo_token},
        {"unknown table", [](Json& b) { b["tables"]["notes"] = Json::array(); }, "unknown restore table: notes"},
        {"file outside the session folders",
         [&](Json& b) {
             b["tables"]["threads"][0]["rollout_path"] = elsewhere;
             b["tables"]["__files"][0]["path"] = elsewhere;
         },
         "unexpected backup file path: " + elsewhere},
        {"file not a saved rollout path",
         [&](Json& b) { b["tables"]["__files"][0]["path"] = (home / "sessions" / "other.jsonl").string(); },
         "unexpected backup file path: " + (home / "sessions" / "other.jsonl").string()},
        {"database of another home",
         [&](Json& b) { b["source_db"] = (root / "other" / "state_5.sqlite").string(); },
         "backup database is not a database of this Codex home: " + (root / "other" / "state_5.sqlite").string()},
    };
    const auto before = snapshot_db(state);
    for (const auto& c : cases) {
        Json edited = original;
        c.edit(edited);
        fs::remove(path);
        ASSERT_TRUE(platform::write_new_file_durable(path, edited.dump(2), platform::FileAccess::Normal));
        auto u = restore_thread_backup(scope, *r.undo_token);
        EXPECT_EQ(u.status, DeleteStatus::Failed) << c.name;
        EXPECT_EQ(u.message, c.message) << c.name;
        EXPECT_EQ(snapshot_db(state), before) << c.name;
        EXPECT_FALSE(fs::exists(elsewhere)) << c.name;
    }
    auto missing = restore_thread_backup(scope, "no-such-token");
    EXPECT_EQ(missing.message, "Backup token not found: no-such-token");
}

// Codex may open the thread while the delete copies its rollout file: the
// delete looks again once the backup is complete and after the rows are
// committed, and withdraws (rows back, nothing removed, no backup left).
TEST_F(RealHome, ADeleteWithdrawsWhenAnotherProgramOpensTheThreadMidway) {
    const auto& [id, rollout] = threads[0];
    struct Case {
        const char* step;  // the delete's durable point at which the writer comes
        bool hold;         // keeps the file open, or has appended and closed it
    };
    const Case cases[] = {{"backup", true}, {"backup", false}, {"rows", true}, {"rows", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.hold ? " held" : " appended"));
        const HomeState before = home_state(home);
        const std::string bytes_before = platform::read_file(rollout).value_or("");
        std::optional<Writer> writer;
        scope.seam = [&](std::string_view kind, std::string_view step) {
            if (kind == "thread-delete" && step == c.step && !writer) writer.emplace(rollout, c.hold);
        };
        auto r = delete_thread_everywhere(scope, id);
        scope.seam = {};
        ASSERT_TRUE(writer);
        EXPECT_EQ(r.status, DeleteStatus::Failed);
        EXPECT_EQ(r.message, "该对话刚刚被其他程序打开，删除已撤回，请稍后重试");
        EXPECT_FALSE(r.undo_token);
        HomeState now = home_state(home);
        EXPECT_TRUE(now.dbs == before.dbs) << differences(now, before);
        const std::string bytes_now = platform::read_file(rollout).value_or("");
        EXPECT_GT(bytes_now.size(), bytes_before.size());
        EXPECT_TRUE(bytes_now.starts_with(bytes_before));
        EXPECT_EQ(backup_names(scope.backups_dir), std::vector<std::string>{});
        writer.reset();
    }
    // Nobody holds it any more: the delete goes through and is undone.
    auto r = delete_thread_everywhere(scope, id);
    ASSERT_EQ(r.status, DeleteStatus::LocalDeleted) << r.message;
    EXPECT_EQ(restore_thread_backup(scope, *r.undo_token).status, DeleteStatus::Undone);
}

// The backup keeps each rollout file as a file of its own; the undo puts it
// back with its mode and modification time, follows a link the row names to
// the file it names (the link stays), and still reads backups that held the
// bytes inline.
TEST_F(RealHome, UndoPutsTheRolloutBackAsItWas) {
    const auto& [id, rollout] = threads[0];
    const fs::path real = fs::path(rollout).parent_path() / "kept" / fs::path(rollout).filename();
    struct Case {
        const char* name;
        bool link;    // the row names a link to the file
        bool inline_bytes;  // the backup is of the older form
    };
    const Case cases[] = {{"file", false, false}, {"link", true, false}, {"older backup", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = rollout;
        if (c.link) {
            fs::create_directories(real.parent_path());
            fs::rename(rollout, real);
            fs::create_symlink(real, rollout);
            file = real;
        }
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        const platform::FileModeTime old{0640, 1700000000123456789};
        ASSERT_TRUE(platform::set_file_mode_time(file, old));
        const std::string bytes = platform::read_file(file).value_or("");
        auto r = delete_thread_everywhere(scope, id);
        ASSERT_EQ(r.status, DeleteStatus::LocalDeleted) << r.message;
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(platform::is_symlink(rollout), c.link);
        auto backup = read_delete_backup(scope.backups_dir, *r.undo_token);
        ASSERT_TRUE(backup);
        const Json entry = (*backup)["tables"]["__files"][0];
        EXPECT_FALSE(entry.contains("content_b64"));
        const fs::path copy = scope.backups_dir / entry["saved"].get<std::string>();
        EXPECT_EQ(platform::read_file(copy).value_or(""), bytes);
        if (c.inline_bytes) {
            Json older = *backup;
            older["tables"]["__files"][0] = Json{{"path", rollout}, {"content_b64", crypto::base64_encode(bytes)}};
            fs::remove(copy);
            const fs::path path = thread_backup_path(scope.backups_dir, *r.undo_token);
            fs::remove(path);
            ASSERT_TRUE(platform::write_new_file_durable(path, older.dump(2), platform::FileAccess::Normal));
        }
        auto u = restore_thread_backup(scope, *r.undo_token);
        ASSERT_EQ(u.status, DeleteStatus::Undone) << u.message;
        EXPECT_EQ(platform::read_file(file).value_or(""), bytes);
        EXPECT_EQ(platform::is_symlink(rollout), c.link);
        if (!c.inline_bytes) {
            auto mt = platform::file_mode_time(file);
            ASSERT_TRUE(mt);
            EXPECT_EQ(mt->mode, old.mode);
            EXPECT_EQ(mt->mtime_ns, old.mtime_ns);
        }
        if (c.link) {
            fs::remove(rollout);
            fs::rename(real, rollout);
        }
    }
}

// A Codex home this process may not write (here: another user's): every edit
// answers that, before it changes anything, and an export still reads it.
TEST_F(RealHome, AReadOnlyHomeIsExportedAndNeverEdited) {
    const auto& [id, rollout] = threads[0];
    const HomeState before = home_state(home);
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    for (const auto& e : fs::recursive_directory_iterator(home))
        fs::permissions(e.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    fs::permissions(home, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        Json answers = Json::object();
        answers["export"] = export_markdown_task(home, scope.databases, id, "").message;
        answers["delete"] = delete_thread_everywhere(scope, id).message;
        answers["undo"] = restore_thread_backup(scope, "1-abc").message;
        answers["move"] = move_thread_task(scope, id, (root / "wsB").string())["message"];
        const std::string text = answers.dump();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto answers = json::parse(text);
    ASSERT_TRUE(answers) << text;
    EXPECT_TRUE((*answers)["export"].get<std::string>().starts_with("已导出为 Markdown")) << text;
    const std::string read_only = "Codex 数据目录只读，无法修改本地数据：" + home.string();
    for (const char* edit : {"delete", "undo", "move"}) EXPECT_EQ((*answers)[edit], read_only) << edit;
    EXPECT_TRUE(home_state(home) == before) << differences(home_state(home), before);
    for (const auto& e : fs::recursive_directory_iterator(home)) fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(home, fs::perms::owner_write, fs::perm_options::add);
}

// The delete overwrites what it removes: the thread's text is not left in
// the database file's free space.
TEST_F(RealHome, ADeletedThreadLeavesNoTextInTheDatabaseFile) {
    const auto& [id, rollout] = threads[0];
    const std::string secret = "title-that-must-not-stay-" + std::string(64, 'q');
    auto checkpoint = [&] {
        auto db = edit();
        auto s = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(s && s->step());
    };
    ASSERT_TRUE(edit().execute("UPDATE threads SET title = ?1 WHERE id = ?2", {sqlite::Value(secret), sqlite::Value(id)}));
    checkpoint();
    ASSERT_NE(platform::read_file(state).value_or("").find(secret), std::string::npos);
    // Codex keeps its connections open beside the delete; the delete
    // checkpoints itself, so neither file keeps the text.
    auto reader = sqlite::Database::open(state, sqlite::OpenMode::ReadOnly);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->execute("SELECT COUNT(*) FROM threads"));
    ASSERT_TRUE(edit().execute("UPDATE threads SET title = ?1 WHERE id = ?2",
                               {sqlite::Value(secret + "-in-the-log"), sqlite::Value(id)}));
    auto r = delete_thread_everywhere(scope, id);
    ASSERT_EQ(r.status, DeleteStatus::LocalDeleted) << r.message;
    for (const char* suffix : {"", "-wal"}) {
        fs::path file = state;
        file += suffix;
        EXPECT_EQ(platform::read_file(file).value_or("").find(secret), std::string::npos) << file;
    }
}

// Copies that killed edits were writing go at the next start: a backup's in
// the backup folder, and the temporary files of rollout writes in the session
// folders (an undo's copy back, a rewrite), and nothing else of those folders.
TEST_F(RealHome, StrayCopiesGoAtTheNextStart) {
    fs::create_directories(scope.backups_dir);
    const fs::path day = fs::path(threads[0].second).parent_path();
    const std::string name = fs::path(threads[0].second).filename().string();
    struct Case {
        fs::path file;
        bool ours;
    };
    const Case cases[] = {
        {scope.backups_dir / ".123-abc.rollout-1.jsonl.0f0f.tmp", true},
        {day / ("." + name + ".0123456789abcdef.tmp"), true},
        {day / (name + ".fedcba9876543210.tmp"), true},
        {home / "archived_sessions" / ("." + name + ".00000000000000aa.tmp"), true},
        {day / (name + ".tmp"), false},
        {day / ("." + name + ".not-ours.tmp"), false},
        {day / "notes.jsonl.0123456789abcdef.tmp", false},
    };
    fs::create_directories(home / "archived_sessions");
    for (const auto& c : cases) {
        ASSERT_TRUE(platform::write_new_file_durable(c.file, "half a conversation", platform::FileAccess::UserOnly));
        ASSERT_TRUE(platform::set_file_mode_time(c.file, {0600, 1000000000}));
    }
    auto finished = finish_interrupted_thread_edits(scope);
    ASSERT_TRUE(finished) << finished.error().message();
    for (const auto& c : cases) EXPECT_EQ(fs::exists(c.file), !c.ours) << c.file;
}

// The folder a thread's row and its rollout file's session_meta line record.
std::pair<std::string, std::string> recorded_cwds(const fs::path& state, const std::string& id, const fs::path& file) {
    std::pair<std::string, std::string> out;
    auto db = sqlite::Database::open(state, sqlite::OpenMode::ReadOnly);
    auto s = db->prepare("SELECT cwd FROM threads WHERE id = ?1");
    if (s && s->bind_text(1, id) && s->step().value_or(false)) out.first = s->column_text(0).value_or("");
    (void)for_each_line(file, [&](std::string_view line, std::string_view) {
        auto j = json::parse(line);
        if (j && (*j)["type"] == "session_meta") out.second = (*j)["payload"].value("cwd", "");
        return true;
    });
    return out;
}

// A move answers "moved" only when the row and the rollout file both name the
// new folder; when the file cannot be rewritten the row stays as it was.
TEST_F(RealHome, AMoveIsWholeOrNotAtAll) {
    const auto& [id, rollout] = threads[0];
    const fs::path real = fs::path(rollout).parent_path() / "kept" / fs::path(rollout).filename();
    const std::string raw_line = "{\"type\":\"event_msg\",\"payload\":\"\xff\xfe raw tool output\"}\n";
    struct Case {
        const char* name;
        std::string message;  // empty: moved
    };
    const Case cases[] = {
        {"held open by another program", "对话未移动：rollout 文件正在被写入，请稍后重试"},
        {"a line that is not UTF-8", ""},
        {"a link to the file", ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        fs::path file = rollout;
        std::optional<Writer> writer;
        if (i == 0) writer.emplace(rollout, true);
        if (i == 1) {
            ASSERT_TRUE(platform::AppendFile::open(rollout)->append(raw_line));
        }
        if (i == 2) {
            fs::create_directories(real.parent_path());
            fs::rename(rollout, real);
            fs::create_symlink(real, rollout);
            file = real;
        }
        const std::string target = (root / fmt::format("ws{}", i)).string();
        const auto before = recorded_cwds(state, id, file);
        Json answer = move_thread_task(scope, id, target);
        writer.reset();
        if (c.message.empty()) {
            EXPECT_EQ(answer["status"], "moved") << answer.dump();
            EXPECT_EQ(answer["rollout_updated"], true);
            EXPECT_EQ(recorded_cwds(state, id, file), std::make_pair(target, target));
        } else {
            EXPECT_EQ(answer["status"], "failed");
            EXPECT_EQ(answer["message"], c.message);
            EXPECT_EQ(recorded_cwds(state, id, file), before);
        }
        if (i == 1) {
            EXPECT_NE(platform::read_file(rollout).value_or("").find(raw_line), std::string::npos);
        }
        if (i == 2) {
            EXPECT_TRUE(platform::is_symlink(rollout));
        }
    }
}

// Codex resumes a thread in the folder its applied thread settings name, so
// every line that records the folder moves with it; all others stay as they were.
TEST_F(RealHome, MoveRewritesTheRowAndEveryLineThatRecordsTheFolder) {
    const auto& [id, rollout] = threads[0];
    const std::string before = *platform::read_file(rollout);
    const fs::path target = root / "wsB";
    auto moved = move_thread_task(scope, "local:" + id, "  " + target.string() + " ");
    ASSERT_EQ(moved["status"], "moved") << moved.dump();
    EXPECT_EQ(moved["previous_cwd"], (root / "wsA").string());
    EXPECT_EQ(moved["target_cwd"], target.string());
    EXPECT_EQ(moved["rollout_updated"], true);
    EXPECT_TRUE(moved["updated_at_ms"].is_number_integer());
    const std::string after = *platform::read_file(rollout);
    auto lines_of = [](const std::string& t) {
        std::vector<std::string> out;
        std::size_t p = 0;
        while (p < t.size()) {
            auto n = t.find('\n', p);
            out.push_back(t.substr(p, n - p));
            p = n == std::string::npos ? t.size() : n + 1;
        }
        return out;
    };
    auto a = lines_of(before), b = lines_of(after);
    ASSERT_EQ(a.size(), b.size());
    int meta = 0, turns = 0, settings = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto j = json::parse(b[i]);
        ASSERT_TRUE(j);
        const Json& p = (*j)["payload"];
        if ((*j)["type"] == "session_meta") {
            ++meta;
            EXPECT_EQ(p["cwd"], target.string());
            EXPECT_EQ(p["runtime_workspace_roots"], Json::array({target.string()}));
        } else if ((*j)["type"] == "turn_context") {
            ++turns;
            EXPECT_EQ(p["cwd"], target.string());
        } else if (p.is_object() && p.value("type", "") == "thread_settings_applied") {
            ++settings;
            EXPECT_EQ(p["thread_settings"]["cwd"], target.string());
            EXPECT_EQ(p["thread_settings"]["runtime_workspace_roots"], Json::array({target.string()}));
        } else {
            EXPECT_EQ(a[i], b[i]);
        }
    }
    EXPECT_EQ(meta, 1);
    EXPECT_GE(turns, 1);
    EXPECT_GE(settings, 1);
    auto db = sqlite::Database::open(state, sqlite::OpenMode::ReadOnly);
    auto s = db->prepare("SELECT cwd FROM threads WHERE id = ?1");
    ASSERT_TRUE(s->bind_text(1, id) && s->step());
    EXPECT_EQ(s->column_text(0), target.string());
    // Moving again to the same folder changes no line.
    auto same = move_thread_task(scope, id, target.string());
    EXPECT_EQ(same["rollout_updated"], false);
    EXPECT_EQ(same["previous_cwd"], target.string());
    EXPECT_EQ(move_thread_task(scope, id, "  ")["message"], "目标项目路径为空");
}

TEST_F(RealHome, SortKeysAndArchivedLookupReadWithoutWriting) {
    const auto before = snapshot_db(state);
    Json one = thread_sort_key(state, "local:" + threads[0].first);
    EXPECT_EQ(one["status"], "ok");
    EXPECT_EQ(one["session_id"], threads[0].first);
    std::vector<std::string> keys;
    for (auto& [k, v] : one.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"updated_at", "updated_at_ms", "created_at_ms", "status", "session_id"}));
    EXPECT_EQ(thread_sort_key(state, "nope")["message"], "Thread not found in local storage");

    std::vector<SessionTitle> many;
    for (auto& t : threads) many.push_back({t.first, ""});
    many.push_back({"local:" + threads[0].first, ""});
    many.push_back({"missing", ""});
    many.push_back({"", ""});
    Json all = thread_sort_keys(state, many);
    EXPECT_EQ(all["status"], "ok");
    EXPECT_EQ(all["sort_keys"].size(), 3u);

    fs::path absent = root / "absent.sqlite";
    EXPECT_EQ(thread_sort_keys(absent, {})["message"], "Database not found: " + absent.string());
    EXPECT_FALSE(find_archived_thread(absent, "x"));
    EXPECT_FALSE(fs::exists(absent));
    EXPECT_EQ(snapshot_db(state), before);
}

TEST_F(RealHome, ArchivedLookupTakesWildcardsLiterally) {
    auto db = edit();
    const std::vector<std::pair<std::string, std::string>> titles = {
        {threads[0].first, "Deploy notes"}, {threads[1].first, "100% done_x"}, {threads[2].first, ""}};
    int at = 1;
    for (const auto& [id, title] : titles)
        ASSERT_TRUE(db.execute("UPDATE threads SET archived = 1, archived_at = ?1, title = ?2 WHERE id = ?3",
                               {std::int64_t{at++}, sqlite::Value(title), sqlite::Value(id)}));
    struct Case {
        std::string request;
        std::optional<std::string> id;
    };
    const std::vector<Case> cases = {
        {"Deploy notes (2)", threads[0].first},  // the request contains the stored title
        {"deploy NOTES", threads[0].first},      // LIKE ignores ASCII case
        {"100% done_x", threads[1].first},
        {"100% done", threads[1].first},
        {"100_ done", std::nullopt},             // "_" is not a wildcard
        {"1%", std::nullopt},                    // nor is "%"
        {"unrelated", std::nullopt},             // an empty stored title matches nothing
    };
    for (const auto& c : cases) {
        auto found = find_archived_thread(state, c.request);
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.id) << c.request;
    }
}

TEST_F(RealHome, UsageHistoryAndMarkdownExportOfARealRollout) {
    UsageHistories usage;
    const auto& [id, rollout] = threads[0];
    Json h = usage.task(scope.databases, home, "local:" + id);
    ASSERT_EQ(h["status"], "ok") << h.dump();
    EXPECT_EQ(h["rollout_path"], rollout);
    std::size_t events = 0;
    {
        auto text = *platform::read_file(rollout);
        std::size_t p = 0;
        while ((p = text.find("\"type\":\"token_count\",\"info\":{", p)) != std::string::npos) ++events, ++p;
    }
    ASSERT_GT(events, 0u);
    EXPECT_EQ(h["history"].size(), events);
    const Json& first = h["history"][0];
    EXPECT_EQ(first["conversation_id"], "local:" + id);
    EXPECT_TRUE(first["usage"]["totalTokens"].is_number_integer());
    EXPECT_EQ(usage.cache_size_for_tests(), 1u);

    ExportResult e = export_markdown_task(home, scope.databases, "local:" + id, "");
    ASSERT_EQ(e.status, ExportStatus::Exported) << e.message;
    EXPECT_EQ(e.session_id, id);
    EXPECT_EQ(*e.filename, "USE_TOOL fixture prompt 0 for relay_a-" + id + ".md");
    EXPECT_TRUE(e.markdown->starts_with("# USE_TOOL fixture prompt 0 for relay_a\n\n### User\n_"));
    EXPECT_NE(e.markdown->find("### Assistant"), std::string::npos);
    EXPECT_NE(e.markdown->find("**ok**"), std::string::npos);
    EXPECT_EQ(e.markdown->find("fixture-tool-output"), std::string::npos);  // tool output is not a message
    EXPECT_EQ(export_markdown_task(home, scope.databases, "missing", "").message, "未找到对应会话");
    // A row naming a file outside the session folders is not read, as delete and undo do not.
    const fs::path outside = root / "elsewhere.jsonl";
    fs::copy_file(rollout, outside);
    ASSERT_TRUE(edit().execute("UPDATE threads SET rollout_path = ?1 WHERE id = ?2",
                               {sqlite::Value(outside.string()), sqlite::Value(id)}));
    EXPECT_EQ(export_markdown_task(home, scope.databases, id, "").message,
              "rollout 文件不在 Codex 数据目录的会话文件夹中：" + outside.string());
}

// The thread's row as one JSON object (every column).
Json thread_row(const fs::path& state, const std::string& id) {
    auto db = sqlite::Database::open(state, sqlite::OpenMode::ReadOnly);
    if (!db) return Json();
    auto rows = thread_store_query_rows(*db, "SELECT * FROM threads WHERE id = ?1", id);
    return rows && !rows->empty() ? rows->front() : Json();
}

// Writes the row back as Codex does when it resumed the thread while it was
// deleted: the values it had read, with its own times and counts.
void write_row_back(sqlite::Database db, const Json& row, std::int64_t later) {
    std::string cols, params;
    std::vector<sqlite::Value> values;
    for (const auto& [col, value] : row.items()) {
        cols += (values.empty() ? "" : ", ") + sqlite::quote_identifier(col);
        Json v = value;
        if (col == "updated_at" || col == "tokens_used") v = v.get<std::int64_t>() + later;
        values.push_back(json_to_sql_value(v));
        params += fmt::format("{}?{}", values.size() == 1 ? "" : ", ", values.size());
    }
    ASSERT_TRUE(db.execute(fmt::format("INSERT INTO threads ({}) VALUES ({})", cols, params), values));
}

// Codex that resumed a thread while it was deleted writes its row back once
// it finds the rollout gone: the undo puts the saved thread back over that
// stale row (the later time kept). Where Codex did new work in the thread
// (a rollout file at its place again), the undo keeps both: the saved lines
// and Codex's, and Codex's row.
TEST_F(RealHome, UndoPutsTheThreadBackOverTheRowCodexWroteBack) {
    const auto& [id, rollout] = threads[0];
    const Json row = thread_row(state, id);
    const std::string saved = platform::read_file(rollout).value_or("");
    const std::string line = "{\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"new\"}}";
    struct Case {
        const char* name;
        std::optional<std::string> file;  // what Codex wrote at the rollout's place
        std::string merged;               // the rollout after the undo
        bool codex_row;                   // Codex's row stays
        bool projection = false;          // Codex re-created the history's projection state too
    };
    const Case cases[] = {
        {"stale row, rollout gone", std::nullopt, saved, false},
        {"stale row and projection state", std::nullopt, saved, false, true},
        {"a new file", line + "\n", saved + line + "\n", true},
        {"lines appended", saved + line + "\n", saved + line + "\n", true},
        {"a last line without its end", line, saved + line + "\n", true},
    };
    const fs::path history = home / "thread_history_1.sqlite";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = delete_thread_everywhere(scope, id);
        ASSERT_EQ(r.status, DeleteStatus::LocalDeleted) << r.message;
        write_row_back(edit(), row, 1000);
        if (c.projection) {
            auto db = sqlite::Database::open(history, sqlite::OpenMode::ReadWrite);
            ASSERT_TRUE(db);
            ASSERT_TRUE(db->execute("INSERT INTO thread_history_projection_state (thread_id, next_rollout_byte_offset, "
                                    "next_rollout_ordinal) VALUES (?1, 0, 0)",
                                    {sqlite::Value(id)}));
        }
        if (c.file) {
            ASSERT_TRUE(platform::write_new_file_durable(rollout, *c.file, platform::FileAccess::Normal));
        }
        const Json written = thread_row(state, id);
        auto u = restore_thread_backup(scope, *r.undo_token);
        ASSERT_EQ(u.status, DeleteStatus::Undone) << u.message;
        EXPECT_EQ(platform::read_file(rollout).value_or(""), c.merged);
        Json now = thread_row(state, id);
        if (c.codex_row) {
            EXPECT_EQ(now, written);
        } else {
            EXPECT_EQ(now["updated_at"], written["updated_at"]);
            EXPECT_EQ(now["tokens_used"], row["tokens_used"]);
            now["updated_at"] = row["updated_at"];
            EXPECT_EQ(now, row);
            EXPECT_GT(rows_of(home / "thread_history_1.sqlite", "thread_items", id), 0);
        }
        // The copy of the rollout leaves the backup folder; the record stays
        // and a second undo answers as the first.
        for (const auto& name : backup_names(scope.backups_dir))
            EXPECT_EQ(name.find(".rollout-"), std::string::npos) << name;
        EXPECT_EQ(restore_thread_backup(scope, *r.undo_token).status, DeleteStatus::Undone);
        // Back as it was for the next case.
        ASSERT_TRUE(edit().execute("DELETE FROM threads WHERE id = ?1", {sqlite::Value(id)}));
        write_row_back(edit(), row, 0);
        fs::remove(rollout);
        ASSERT_TRUE(platform::write_new_file_durable(rollout, saved, platform::FileAccess::Normal));
    }
}

// A delete whose rollout file Codex opened after the commit withdraws: the
// rows Codex wrote meanwhile stay as they are, the rest comes back, and the
// home takes the next edit.
TEST_F(RealHome, AWithdrawalKeepsTheRowsCodexWroteMeanwhile) {
    const auto& [id, rollout] = threads[0];
    const Json row = thread_row(state, id);
    std::optional<Writer> writer;
    scope.seam = [&](std::string_view kind, std::string_view step) {
        if (kind != "thread-delete" || step != "rows" || writer) return;
        write_row_back(edit(), row, 1000);
        writer.emplace(rollout, true);
    };
    auto r = delete_thread_everywhere(scope, id);
    scope.seam = {};
    ASSERT_TRUE(writer);
    EXPECT_EQ(r.message, "该对话刚刚被其他程序打开，删除已撤回，请稍后重试");
    EXPECT_EQ(thread_row(state, id)["tokens_used"], row["tokens_used"].get<std::int64_t>() + 1000);
    EXPECT_TRUE(fs::exists(rollout));
    writer.reset();
    auto next = delete_thread_everywhere(scope, threads[1].first);
    ASSERT_EQ(next.status, DeleteStatus::LocalDeleted) << next.message;
    EXPECT_EQ(next.message, "已从本地存储删除");
    EXPECT_EQ(restore_thread_backup(scope, *next.undo_token).status, DeleteStatus::Undone);
}

// A journal record whose edit cannot be finished (its database is no
// database any more) is set aside once, said in the next edit's answer, and
// never stops another thread's delete and undo.
TEST_F(RealHome, ARecordThatCannotFinishIsSetAside) {
    const fs::path journal = home / "backups_state" / "journal";
    fs::create_directories(journal);
    const fs::path broken = root / "not-a-database.sqlite";
    ASSERT_TRUE(platform::write_new_file_durable(broken, std::string(4096, 'x'), platform::FileAccess::Normal));
    const Json record = {{"kind", "thread-delete"}, {"phase", "changing"}, {"created_at_ms", 1},
                         {"plan", {{"databases", {{{"path", broken.string()}, {"schema", "threads"}, {"id", "x"},
                                                   {"linked", Json::array()}, {"linked_id", "x"}}}},
                                   {"files", Json::array()}, {"backups", Json::array()}, {"token", "t"}}}};
    ASSERT_TRUE(platform::write_new_file_durable(journal / "0000000000001-aa.json", record.dump(2),
                                                 platform::FileAccess::UserOnly));
    const fs::path aside = home / "backups_state" / "journal-set-aside" / "0000000000001-aa.json";
    auto r = delete_thread_everywhere(scope, threads[1].first);
    ASSERT_EQ(r.status, DeleteStatus::LocalDeleted) << r.message;
    EXPECT_EQ(r.message, "已从本地存储删除（上次中断的编辑无法完成，已另存：" + aside.string() + "）");
    EXPECT_TRUE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(journal / "0000000000001-aa.json"));
    auto u = restore_thread_backup(scope, *r.undo_token);
    EXPECT_EQ(u.status, DeleteStatus::Undone) << u.message;
    EXPECT_EQ(u.message, "Local session restored from backup");
}

// The real Codex CLI resumes a thread while it is deleted, the delete sent at
// a sweep of moments after the CLI starts (the moment is the table's input,
// never what the test waits on). Whatever the CLI did (read the row first,
// wrote it back once the rollout was gone, appended a turn), the thread is
// never lost: a delete that went through is undone, and the thread then
// holds every saved line and resumes again.
TEST_F(RealHome, ADeleteRacedByCodexResumeNeverCostsTheThread) {
    const auto& [id, rollout] = threads[0];
    const std::string ws = shell_quote((root / "wsA").string());
    for (int offset_ms = 200; offset_ms <= 800; offset_ms += 25) {
        SCOPED_TRACE(offset_ms);
        const std::string saved = platform::read_file(rollout).value_or("");
        ASSERT_FALSE(saved.empty());
        std::thread codex([&] { (void)make_codex_home(home, "--resume " + id + " --cwd " + ws); });
        std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms));
        auto d = delete_thread_everywhere(scope, id);
        codex.join();
        // A delete that did not go through says why in words the user can
        // act on; it never leaves a record that locks the home.
        const std::set<std::string> refusals = {
            "该对话刚刚被其他程序打开，删除已撤回，请稍后重试",
            "该对话的记录文件正在被其他程序写入（Codex 可能正在运行这个对话），请等它结束后再删除"};
        if (d.status != DeleteStatus::LocalDeleted) {
            EXPECT_TRUE(refusals.contains(d.message)) << d.message;
        } else {
            EXPECT_EQ(d.message, "已从本地存储删除");
            auto u = restore_thread_backup(scope, *d.undo_token);
            ASSERT_EQ(u.status, DeleteStatus::Undone) << u.message;
            EXPECT_EQ(u.message, "Local session restored from backup");
        }
        EXPECT_FALSE(thread_row(state, id).is_null()) << d.message;
        const std::string now = platform::read_file(rollout).value_or("");
        EXPECT_TRUE(now.starts_with(saved)) << d.message;
        ASSERT_TRUE(make_codex_home(home, "--resume " + id + " --cwd " + ws)) << d.message;
        EXPECT_GT(platform::read_file(rollout).value_or("").size(), now.size());
    }
}

}  // namespace
}  // namespace vv::threads
