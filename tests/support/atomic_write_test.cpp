#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/atomic_write.h"
#include "testlib/fixtures.h"

using namespace vv::support;
using vv::testlib::read_text;
using vv::testlib::TempDir;
namespace fs = std::filesystem;

TEST(AtomicWrite, CreatesParentsAndLeavesOnlyTarget) {
    TempDir dir;
    auto target = dir / "x" / "y" / "z.json";
    ASSERT_TRUE(write_file_atomically(target, "{}"));
    EXPECT_EQ(read_text(target), "{}");
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(target.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
    ASSERT_TRUE(write_file_atomically(target, ""));
    EXPECT_EQ(read_text(target), "");
}

TEST(AtomicWrite, UserOnlyMode) {
    TempDir dir;
    auto target = dir / "credentials.enc";
    ASSERT_TRUE(write_file_atomically(target, "secret", FileAccess::UserOnly));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, FailuresCarryContext) {
    TempDir dir;
    vv::testlib::write_text(dir / "file", "x");
    auto r = write_file_atomically(dir / "file" / "child.json", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to create directory " + (dir / "file").string());
    EXPECT_TRUE(r.error().first_os_code());

    // A folder in the target's place makes the replace fail; no temporary file is left.
    fs::create_directories(dir / "d" / "target" / "inner");
    auto r2 = write_file_atomically(dir / "d" / "target", "new");
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().message().starts_with("failed to replace " + (dir / "d" / "target").string() + " with "));
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "d")) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(AtomicWrite, TempNamesAreUniquePerWrite) {
    fs::path t = "/a/settings.json";
    auto a = atomic_temp_path(t), b = atomic_temp_path(t);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), t.parent_path());
    EXPECT_TRUE(a.filename().string().ends_with(".tmp"));
}

// A writer killed at a random moment never leaves a torn or mixed target.
TEST(AtomicWrite, KilledWriterLeavesOldOrNewContent) {
    TempDir dir;
    auto target = dir / "state.json";
    const std::string a(200000, 'a'), b(300000, 'b');
    ASSERT_TRUE(write_file_atomically(target, a));
    for (int round = 0; round < 30; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                (void)write_file_atomically(target, b);
                (void)write_file_atomically(target, a);
            }
        }
        ::usleep(static_cast<useconds_t>(1000 + round * 300));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        std::string got = read_text(target);
        ASSERT_TRUE(got == a || got == b) << "round " << round << " size " << got.size();
    }
}

// Temporary files of writers that died mid-write (they may hold keys) are
// removed by the next write of the same target, but never one that a live
// writer still holds or that this process made.
TEST(AtomicWrite, NextWriteRemovesTempFilesLeftByEarlierProcesses) {
    TempDir dir;
    auto target = dir / "settings.json";
    auto make_temp = [&](const std::string& name, bool old) {
        auto p = dir / name;
        vv::testlib::write_text(p, "{\"apiKey\":\"sk-left-behind\"}");
        if (old) {
            fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
        }
        return p;
    };
    auto abandoned = make_temp(".settings.json.0123456789abcdef.tmp", true);
    auto held = make_temp(".settings.json.fedcba9876543210.tmp", true);
    auto fresh = make_temp(".settings.json.aaaaaaaaaaaaaaaa.tmp", false);
    auto other_target = make_temp(".credentials.enc.0123456789abcdef.tmp", true);
    fs::create_symlink(abandoned, dir / ".settings.json.link.tmp");
    // A writer that is still at work holds the lock on its temporary file.
    int holder = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    ASSERT_TRUE(write_file_atomically(target, "{}"));
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(other_target));
    EXPECT_TRUE(fs::is_symlink(dir / ".settings.json.link.tmp"));
    ::close(holder);

    // Once that writer is gone, its file goes with the next write.
    ASSERT_TRUE(write_file_atomically(target, "{\"a\":2}"));
    EXPECT_FALSE(fs::exists(held));
    EXPECT_EQ(read_text(target), "{\"a\":2}");
}

TEST(AtomicWrite, UserOnlyWritesCreatePrivateFolders) {
    TempDir dir;
    auto target = dir / "new" / "deeper" / "credentials.enc";
    ASSERT_TRUE(write_file_atomically(target, "k", FileAccess::UserOnly));
    for (auto folder : {dir / "new", dir / "new" / "deeper"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

TEST(AtomicWrite, NewFileIsWrittenWholeAndNeverReplacesOne) {
    TempDir dir;
    auto target = dir / "sessions" / "r.jsonl";
    ASSERT_TRUE(write_new_file_atomically(target, "line\n"));
    EXPECT_EQ(read_text(target), "line\n");
    // A file that is there already stays as it is, and no temporary file is left.
    auto again = write_new_file_atomically(target, "other\n");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().os_code(), EEXIST);
    EXPECT_EQ(read_text(target), "line\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(target.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}
