#include "support/home_edit.h"

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "platform/fs.h"
#include "testlib/fixtures.h"

namespace vv::support {
namespace {

// A record of kind "edit" in phase Changing, left in `dir` as by an edit that died.
void leave_record(const fs::path& dir, int n) {
    auto j = EditJournal::open(dir);
    ASSERT_TRUE(j) << j.error().message();
    auto rec = j->begin("edit", Json{{"n", n}});
    ASSERT_TRUE(rec);
    ASSERT_TRUE(j->mark_changing(*rec));
}

std::size_t open_records_in(const fs::path& dir) {
    auto j = EditJournal::open(dir);
    if (!j) return SIZE_MAX;
    auto open = j->open_records();
    return open ? open->size() : SIZE_MAX;
}

struct Recorder {
    std::vector<int> forwarded;
    bool fail = false;
    EditHandlers handlers() {
        EditHandlers h;
        h["edit"] = EditRecovery{[this](const JournalRecord& r) -> Result<std::string> {
                                     forwarded.push_back(r.plan["n"].get<int>());
                                     if (fail) return vv::fail("database is locked");
                                     return "finished " + r.plan["n"].dump();
                                 },
                                 {}};
        return h;
    }
};

TEST(HomeEdit, TheDoorFinishesAnEarlierFolderThenTheHomesJournalAndHoldsTheHomeLock) {
    testlib::TempDir root;
    const fs::path home = root / "home", earlier = root / "data" / "backups" / "journal";
    ASSERT_TRUE(platform::create_directories(home));
    leave_record(earlier, 1);
    leave_record(home_journal_dir(home), 2);

    Recorder r;
    {
        auto door = open_home_edit(home, r.handlers(), {{}, {earlier}});
        ASSERT_TRUE(door) << door.error().message();
        EXPECT_EQ(r.forwarded, (std::vector<int>{1, 2}));
        EXPECT_EQ(door->note, "finished 1；finished 2");
        EXPECT_EQ(door->journal.dir(), home_journal_dir(home));
        auto other = platform::file_lock_try(home_edit_lock_path(home));
        ASSERT_TRUE(other);
        EXPECT_FALSE(*other) << "the home's edit lock is free while the door is open";
    }
    EXPECT_EQ(open_records_in(earlier), 0u);
    EXPECT_EQ(open_records_in(home_journal_dir(home)), 0u);
    auto freed = platform::file_lock_try(home_edit_lock_path(home));
    ASSERT_TRUE(freed && *freed);
}

TEST(HomeEdit, AnEarlierRecordThatCannotBeFinishedKeepsTheDoorShutAndEveryRecord) {
    testlib::TempDir root;
    const fs::path home = root / "home", earlier = root / "backups" / "journal";
    ASSERT_TRUE(platform::create_directories(home));
    leave_record(earlier, 1);
    leave_record(home_journal_dir(home), 2);

    Recorder r;
    r.fail = true;
    auto door = open_home_edit(home, r.handlers(), {{}, {earlier}});
    ASSERT_FALSE(door);
    EXPECT_EQ(door.error().message(), "上次中断的本地数据编辑未能完成：database is locked");
    EXPECT_EQ(r.forwarded, (std::vector<int>{1}));
    EXPECT_EQ(open_records_in(earlier), 1u);
    EXPECT_EQ(open_records_in(home_journal_dir(home)), 1u);
}

TEST(HomeEdit, StartUpFinishesWhatAJournalFolderHoldsAndCreatesNothingElsewhere) {
    testlib::TempDir root;
    const fs::path home = root / "home", earlier = root / "backups" / "journal";
    ASSERT_TRUE(platform::create_directories(home));
    Recorder r;

    auto none = finish_home_edits(home, r.handlers(), {{}, {earlier}});
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(platform::exists(home / "backups_state"));
    EXPECT_FALSE(platform::exists(earlier));

    leave_record(earlier, 7);
    auto finished = finish_home_edits(home, r.handlers(), {{}, {earlier}});
    ASSERT_TRUE(finished) << finished.error().message();
    ASSERT_EQ(finished->size(), 1u);
    EXPECT_EQ((*finished)[0].note, "finished 7");
    EXPECT_EQ(open_records_in(earlier), 0u);
}

}  // namespace
}  // namespace vv::support
