#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/locks.h"
#include "testlib/fixtures.h"

namespace vv::support {
namespace {

using namespace std::chrono_literals;
using testlib::ScopedHome;
using testlib::TempDir;

TEST(LockFiles, LiveInTheDataDirectorysLocksFolder) {
    ScopedHome home;
    auto dir = locks_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, home.data_dir() / "locks");
    auto p = std::optional<fs::path>(*dir / "loopback-port-57320.lock");
    auto lock = lock_file_try(*p);  // creates the folder
    ASSERT_TRUE(lock && *lock) << (lock ? "" : lock.error().chain_text());
    auto again = lock_file_try(*p);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_FALSE(*lock_file_wait_for(*p, 50ms));
}

TEST(LockFiles, AnotherProcessHoldingTheLockIsReportedBusy) {
    TempDir t;
    fs::path lock = t / "deep/gateway-start-57321.lock";
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        auto l = lock_file_wait_for(lock, 60s);  // free: taken at once
        char ok = l && *l ? '1' : '0';
        (void)::write(ready[1], &ok, 1);
        char c;
        (void)::read(release[0], &c, 1);
        ::_exit(0);
    }
    ::close(release[0]);
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    auto busy = lock_file_try(lock);
    ASSERT_TRUE(busy);
    EXPECT_FALSE(*busy);
    ::close(release[1]);
    ::waitpid(pid, nullptr, 0);
    auto free = lock_file_wait_for(lock, 2s);
    ASSERT_TRUE(free);
    EXPECT_TRUE(*free);
}

}  // namespace
}  // namespace vv::support
