#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/dir.h"
#include "platform/file_lock.h"
#include "testlib/fixtures.h"

namespace vv::platform {
namespace {

using namespace std::chrono_literals;
using testlib::TempDir;
using testlib::write_text;

TEST(ListDirectory, SortedByNameWithTheKindOfEachEntryItself) {
    TempDir t;
    write_text(t / "d/b.txt", "x");
    write_text(t / "d/B.txt", "x");
    write_text(t / "d/a", "x");
    fs::create_directory(t / "d/zdir");
    fs::create_symlink(t / "d/zdir", t / "d/link-to-dir");
    fs::create_symlink(t / "nowhere", t / "d/dangling");
    auto list = list_directory(t / "d");
    ASSERT_TRUE(list) << list.error().chain_text();
    std::vector<std::pair<std::string, EntryKind>> got;
    for (const auto& e : *list) {
        got.emplace_back(e.name, e.kind);
        EXPECT_EQ(e.path, t / "d" / e.name);
    }
    std::vector<std::pair<std::string, EntryKind>> want = {
        {"B.txt", EntryKind::File},       {"a", EntryKind::File},
        {"b.txt", EntryKind::File},       {"dangling", EntryKind::Symlink},
        {"link-to-dir", EntryKind::Symlink}, {"zdir", EntryKind::Directory}};
    EXPECT_EQ(got, want);
}

TEST(ListDirectory, MissingFolderOrAFileIsAnError) {
    TempDir t;
    write_text(t / "file", "x");
    EXPECT_EQ(list_directory(t / "missing").error().first_os_code(), ENOENT);
    EXPECT_EQ(list_directory(t / "file").error().first_os_code(), ENOTDIR);
}

TEST(EntryKind, DoesNotFollowTheLastLink) {
    TempDir t;
    write_text(t / "f", "x");
    fs::create_symlink(t / "f", t / "l");
    EXPECT_EQ(entry_kind(t / "f"), EntryKind::File);
    EXPECT_EQ(entry_kind(t / "l"), EntryKind::Symlink);
    EXPECT_EQ(entry_kind(t.path()), EntryKind::Directory);
    EXPECT_EQ(entry_kind(t / "missing"), std::nullopt);
    auto c = canonical_path(t / "l");
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, fs::canonical(t / "f"));
    EXPECT_FALSE(canonical_path(t / "missing"));
}

// A child process that takes the lock, tells the parent through a pipe, and
// holds it until the parent closes the other pipe (or it is killed).
struct LockHolder {
    pid_t pid = -1;
    int release_fd = -1;

    explicit LockHolder(const fs::path& lock) {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            auto l = file_lock_try(lock);
            char ok = (l && *l) ? '1' : '0';
            (void)::write(ready[1], &ok, 1);
            char c;
            (void)::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_fd = release[1];
        char ok = 0;
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, '1');
        ::close(ready[0]);
    }
    void release() {
        if (release_fd >= 0) ::close(release_fd);
        release_fd = -1;
    }
    void reap() {
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~LockHolder() {
        release();
        reap();
    }
};

TEST(FileLock, HeldByAnotherProcessIsBusyUntilReleased) {
    TempDir t;
    fs::path lock = t / "guard.lock";
    LockHolder holder(lock);

    auto busy = file_lock_try(lock);
    ASSERT_TRUE(busy) << busy.error().chain_text();
    EXPECT_FALSE(busy->has_value());

    auto begin = std::chrono::steady_clock::now();
    auto timed = file_lock_wait_for(lock, 150ms);
    ASSERT_TRUE(timed);
    EXPECT_FALSE(timed->has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);

    holder.release();
    holder.reap();
    auto free = file_lock_try(lock);
    ASSERT_TRUE(free);
    EXPECT_TRUE(free->has_value());
}

TEST(FileLock, BlockingWaitReturnsOnceTheHolderLetsGo) {
    TempDir t;
    fs::path lock = t / "queue.lock";
    LockHolder holder(lock);
    std::thread letgo([&] {
        std::this_thread::sleep_for(200ms);
        holder.release();
    });
    auto begin = std::chrono::steady_clock::now();
    auto got = file_lock_wait(lock);
    auto took = std::chrono::steady_clock::now() - begin;
    letgo.join();
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_TRUE(got->held());
    EXPECT_GE(took, 150ms);
}

TEST(FileLock, EndsWithTheHoldingProcess) {
    TempDir t;
    fs::path lock = t / "a.lock";
    LockHolder holder(lock);
    ::kill(holder.pid, SIGKILL);
    holder.reap();
    auto got = file_lock_wait_for(lock, 2s);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->has_value());
}

TEST(FileLock, TwoHandlesInOneProcessExcludeEachOther) {
    TempDir t;
    fs::path lock = t / "in-process.lock";
    write_text(lock, "kept");
    auto first = file_lock_try(lock);
    ASSERT_TRUE(first && *first);
    auto second = file_lock_try(lock);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
    (*first)->release();
    EXPECT_FALSE((*first)->held());
    auto third = file_lock_try(lock);
    ASSERT_TRUE(third && *third);
    // The lock file is never truncated: another program may keep content in it.
    EXPECT_EQ(testlib::read_text(lock), "kept");
}

TEST(FileLock, FolderThatDoesNotExistIsAnError) {
    TempDir t;
    auto r = file_lock_try(t / "no/such/dir/x.lock");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().first_os_code(), ENOENT);
}

}  // namespace
}  // namespace vv::platform
