// Every thread edit cut short at each of its durable points in turn: a child
// process runs the edit and ends (as under kill -9) when its seam reaches
// point K; then the store starts again as the program does at start-up, and
// the home must be as before the edit or as after it, with the undo of a
// delete still working. K runs from the first point until the edit finishes.
// An earlier version kept the thread edits' journal in the backup folder: its
// records, left there at every point, are finished the same way.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "codex_home.h"
#include "common/json_reader.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "support/home_edit.h"
#include "threads/delete.h"
#include "threads/lookups.h"
#include "threads/storage.h"

namespace vv::threads {
namespace {

using namespace vv::testing_codex;

constexpr int kStopped = 41;
constexpr int kFinished = 42;

// Runs the edit in a child that ends at its k-th durable point; true when it
// ended there, false when the edit finished first.
bool stopped_at(int k, const std::function<void(support::StepSeam)>& edit) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int n = 0;
        edit([&](std::string_view, std::string_view) {
            if (++n == k) ::_exit(kStopped);
        });
        ::_exit(kFinished);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(WEXITSTATUS(status) == kStopped || WEXITSTATUS(status) == kFinished) << WEXITSTATUS(status);
    return WIFEXITED(status) && WEXITSTATUS(status) == kStopped;
}

// The token a delete answers with: its group backup, or its only backup.
std::optional<std::string> answered_token(const fs::path& backups) {
    std::optional<std::string> single;
    auto entries = platform::list_directory(backups);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries) {
        if (e.kind != platform::EntryKind::File || !e.name.ends_with(".json") || e.name.starts_with(".")) continue;
        auto b = json::parse(platform::read_file(e.path).value_or(""));
        if (!b || !b->contains("token")) continue;
        if (b->contains("group")) return (*b)["token"].get<std::string>();
        single = (*b)["token"].get<std::string>();
    }
    return single;
}

enum class Edit { Delete, DeleteInTwoDatabases, Undo, Move };

struct Case {
    const char* name;
    Edit edit;
    bool left_by_earlier_version = false;  // the records lie in the backup folder's journal
};

// Moves the open records of the home's journal to the folder an earlier
// version kept them in, as that version would have left them.
void move_records(const fs::path& from, const fs::path& to) {
    ASSERT_TRUE(platform::create_directories(to));
    auto entries = platform::list_directory(from);
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
        if (e.name.ends_with(".json")) {
            ASSERT_TRUE(platform::rename_path(e.path, to / e.name)) << e.name;
        }
    }
}

std::size_t open_records_in(const fs::path& dir) {
    auto journal = support::EditJournal::open(dir);
    if (!journal) return SIZE_MAX;
    auto open = journal->open_records();
    return open ? open->size() : SIZE_MAX;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Interrupted : public ::testing::TestWithParam<Case> {
protected:
    // A fresh home at the same place every time, so states compare as they are.
    void fresh() {
        for (const char* d : {".codex", "data", "wsA", "wsB"}) fs::remove_all(root.path() / d);
        home = copy_home(root.path());
        state = home / "state_5.sqlite";
        const Edit e = GetParam().edit;
        if (e == Edit::DeleteInTwoDatabases) {
            fs::create_directories(home / "sqlite");
            auto db = sqlite::Database::open(state, sqlite::OpenMode::ReadOnly);
            ASSERT_TRUE(db && db->backup_to(home / "sqlite" / "codex-dev.db"));
        }
        scope = StoreScope{home, thread_store_db_list(state, codex_state_db_candidates(home)), root.path() / "data" / "backups", {}};
        thread = thread_ids_and_paths(state).at(0).first;
        original = home_state(home);
        if (e == Edit::Undo) {
            auto d = delete_thread_everywhere(scope, thread);
            ASSERT_EQ(d.status, DeleteStatus::LocalDeleted) << d.message;
            token = *d.undo_token;
        }
    }

    void run(support::StepSeam seam) {
        StoreScope s = scope;
        s.seam = std::move(seam);
        switch (GetParam().edit) {
            case Edit::Delete:
            case Edit::DeleteInTwoDatabases: (void)delete_thread_everywhere(s, thread); break;
            case Edit::Undo: (void)restore_thread_backup(s, token); break;
            case Edit::Move: (void)move_thread_task(s, thread, (root.path() / "wsB").string()); break;
        }
    }

    testlib::TempDir root;
    fs::path home, state;
    StoreScope scope;
    std::string thread, token;
    HomeState original;
};

TEST_P(Interrupted, AtEveryPointTheHomeIsAsBeforeOrAsAfterAndUndoWorks) {
    // The home after the whole edit.
    fresh();
    const HomeState before = home_state(home);
    run({});
    const HomeState after = home_state(home);
    ASSERT_NE(before, after);

    int points = 0;
    for (int k = 1;; ++k) {
        SCOPED_TRACE("stopped at point " + std::to_string(k));
        fresh();
        if (!stopped_at(k, [&](support::StepSeam seam) { run(std::move(seam)); })) break;
        ++points;
        if (GetParam().left_by_earlier_version)
            move_records(support::home_journal_dir(home), thread_journal_dir(scope.backups_dir));
        auto finished = finish_interrupted_thread_edits(scope);
        ASSERT_TRUE(finished) << finished.error().message();
        const HomeState now = home_state(home);
        const bool as_before = now == before, as_after = now == after;
        ASSERT_TRUE(as_before || as_after) << "differs from before in: " << differences(now, before)
                                           << "; from after in: " << differences(now, after);
        EXPECT_EQ(open_records_in(support::home_journal_dir(home)), 0u);
        EXPECT_EQ(open_records_in(thread_journal_dir(scope.backups_dir)), 0u);

        switch (GetParam().edit) {
            case Edit::Delete:
            case Edit::DeleteInTwoDatabases: {
                if (!as_after) break;
                auto t = answered_token(scope.backups_dir);
                ASSERT_TRUE(t);
                auto u = restore_thread_backup(scope, *t);
                EXPECT_EQ(u.status, DeleteStatus::Undone) << u.message;
                EXPECT_EQ(home_state(home), original) << differences(home_state(home), original);
                break;
            }
            case Edit::Undo: {
                auto u = restore_thread_backup(scope, token);
                EXPECT_EQ(u.status, DeleteStatus::Undone) << u.message;
                EXPECT_EQ(home_state(home), original) << differences(home_state(home), original);
                break;
            }
            case Edit::Move: break;
        }
    }
    EXPECT_GT(points, 0) << "the seam never ran: the edit has no durable point";
}

INSTANTIATE_TEST_SUITE_P(ThreadEdits, Interrupted,
                         ::testing::Values(Case{"delete", Edit::Delete},
                                           Case{"delete_in_two_databases", Edit::DeleteInTwoDatabases},
                                           Case{"undo", Edit::Undo}, Case{"move", Edit::Move},
                                           Case{"delete_left_by_earlier_version", Edit::Delete, true},
                                           Case{"undo_left_by_earlier_version", Edit::Undo, true},
                                           Case{"move_left_by_earlier_version", Edit::Move, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vv::threads
