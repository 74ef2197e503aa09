#include "support/edit_journal.h"

#include <cerrno>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "platform/fs.h"
#include "testlib/fixtures.h"

namespace vv::support {
namespace {

TEST(EditJournal, RecordLivesFromBeginToCloseWithItsPhaseAndPlan) {
    testlib::TempDir tmp;
    auto j = EditJournal::open(tmp / "journal");
    ASSERT_TRUE(j) << j.error().message();
    Json plan = {{"thread", "t1"}, {"backup", "/b/x.json"}};
    auto rec = j->begin("thread-delete", plan);
    ASSERT_TRUE(rec);

    auto open = j->open_records();
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ((*open)[0].kind, "thread-delete");
    EXPECT_EQ((*open)[0].phase, JournalPhase::Prepared);
    EXPECT_EQ((*open)[0].plan, plan);

    rec->plan["files"] = Json::array({"a.jsonl"});
    ASSERT_TRUE(j->mark_changing(*rec));
    open = j->open_records();
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ((*open)[0].phase, JournalPhase::Changing);
    EXPECT_EQ((*open)[0].plan["files"], Json::array({"a.jsonl"}));

    ASSERT_TRUE(j->close(*rec));
    open = j->open_records();
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->empty());
    // The record and its folder are the user's only.
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(EditJournal, FinishRollsChangingForwardAndPreparedBackThenStopsAtTheFirstFailure) {
    testlib::TempDir tmp;
    auto j = EditJournal::open(tmp / "journal");
    ASSERT_TRUE(j);
    auto prepared = j->begin("edit", Json{{"n", 1}});
    auto changing = j->begin("edit", Json{{"n", 2}});
    ASSERT_TRUE(prepared && changing);
    ASSERT_TRUE(j->mark_changing(*changing));
    auto foreign = j->begin("someone-else", Json::object());
    ASSERT_TRUE(foreign);

    std::vector<std::string> calls;
    std::map<std::string, EditRecovery> handlers;
    handlers["edit"] = EditRecovery{
        [&](const JournalRecord& r) -> Result<std::string> {
            calls.push_back("forward " + r.plan["n"].dump());
            return std::string("done");
        },
        [&](const JournalRecord& r) -> Result<std::string> {
            calls.push_back("back " + r.plan["n"].dump());
            return std::string("undone");
        }};
    auto finished = finish_open_edits(*j, handlers);
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(calls, (std::vector<std::string>{"back 1", "forward 2"}));
    ASSERT_EQ(finished->size(), 2u);
    EXPECT_EQ((*finished)[0].outcome, EditOutcome::RolledBack);
    EXPECT_EQ((*finished)[1].outcome, EditOutcome::RolledForward);
    EXPECT_EQ((*finished)[1].note, "done");
    // A kind without a handler stays for its owner.
    auto left = j->open_records();
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].kind, "someone-else");

    // A failing handler keeps its record and every later one open.
    ASSERT_TRUE(j->close(*foreign));
    auto first = j->begin("edit", Json{{"n", 3}});
    auto second = j->begin("edit", Json{{"n", 4}});
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(j->mark_changing(*first));
    handlers["edit"].roll_forward = [](const JournalRecord&) -> Result<std::string> { return fail("database is locked"); };
    calls.clear();
    auto failed = finish_open_edits(*j, handlers);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "database is locked");
    EXPECT_TRUE(calls.empty());
    left = j->open_records();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 2u);
}

// A failure a later try may not meet keeps the record (and stops the run); any
// other is met by every later try, so the record is set aside beside the
// journal, named in the note, and the run goes on.
TEST(EditJournal, ARecordThatCannotFinishIsSetAsideAndTheRunGoesOn) {
    struct Case {
        const char* name;
        Error error;
        bool kept;
    };
    const Case cases[] = {
        {"busy database", Error("database is locked"), true},
        {"in use", Error("rollout 文件正在被其他程序写入"), true},
        {"full disk", Error::os(ENOSPC).context("failed to write x"), true},
        {"not a database", Error("file is not a database"), false},
        {"gone", Error::os(ENOENT).context("failed to read y"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testlib::TempDir tmp;
        auto j = EditJournal::open(tmp / "journal");
        ASSERT_TRUE(j);
        auto broken = j->begin("edit", Json{{"n", 1}});
        auto next = j->begin("edit", Json{{"n", 2}});
        ASSERT_TRUE(broken && next);
        ASSERT_TRUE(j->mark_changing(*broken));
        ASSERT_TRUE(j->mark_changing(*next));
        std::map<std::string, EditRecovery> handlers;
        handlers["edit"].roll_forward = [&](const JournalRecord& r) -> Result<std::string> {
            if (r.plan["n"] == 1) return fail(c.error);
            return std::string("done");
        };
        auto finished = finish_open_edits(*j, handlers);
        const fs::path aside = tmp / "journal-set-aside" / (broken->id + ".json");
        EXPECT_EQ(platform::exists(aside), !c.kept);
        if (c.kept) {
            ASSERT_FALSE(finished);
            EXPECT_EQ(j->open_records()->size(), 2u);
            continue;
        }
        ASSERT_TRUE(finished) << finished.error().message();
        ASSERT_EQ(finished->size(), 2u);
        EXPECT_EQ((*finished)[0].outcome, EditOutcome::SetAside);
        EXPECT_EQ((*finished)[0].note, "上次中断的编辑无法完成，已另存：" + aside.string());
        EXPECT_EQ((*finished)[1].note, "done");
        EXPECT_TRUE(j->open_records()->empty());
    }
}

TEST(EditJournal, UnreadableRecordIsSetAsideNotRun) {
    testlib::TempDir tmp;
    auto j = EditJournal::open(tmp / "journal");
    ASSERT_TRUE(j);
    ASSERT_TRUE(platform::write_new_file_durable(tmp / "journal" / "0000000000001-cut.json", "{\"kind\":\"ed",
                                                 platform::FileAccess::UserOnly));
    auto open = j->open_records();
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->empty());
    EXPECT_TRUE(platform::exists(tmp / "journal" / "0000000000001-cut.json.bad"));
}

TEST(EditJournal, OneEditAtATimeAndADeadHoldersLockAndRecordSurvive) {
    testlib::TempDir tmp;
    const auto dir = tmp / "journal";
    {
        auto j = EditJournal::open(dir);
        ASSERT_TRUE(j);
        auto other = platform::file_lock_try(dir / "journal.lock");
        ASSERT_TRUE(other);
        EXPECT_FALSE(other->has_value()) << "an open journal holds its lock";
    }
    // A process that dies at a durable point (as under kill -9) leaves a whole
    // record in that phase, and its lock goes with it.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto j = EditJournal::open(dir, [](std::string_view, std::string_view step) {
            if (step == "changing") ::_exit(0);
        });
        if (!j) ::_exit(2);
        auto rec = j->begin("edit", Json{{"backup", "b"}});
        if (!rec || !j->mark_changing(*rec)) ::_exit(3);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto j = EditJournal::open(dir);
    ASSERT_TRUE(j) << j.error().message();
    auto open = j->open_records();
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ((*open)[0].phase, JournalPhase::Changing);
    EXPECT_EQ((*open)[0].plan, (Json{{"backup", "b"}}));
}

}  // namespace
}  // namespace vv::support
