#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "support/locks.h"
#include "testlib/fixtures.h"

namespace vv::support {
namespace {

using namespace std::chrono_literals;
using testlib::read_text;
using testlib::ScopedHome;
using testlib::TempDir;
using testlib::write_text;

TEST(LockFiles, LiveInTheDataDirectorysLocksFolder) {
    ScopedHome home;
    auto p = lock_file_path("loopback-port-57320.lock");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, home.data_dir() / "locks/loopback-port-57320.lock");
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
        auto l = lock_file_wait(lock);
        char ok = l ? '1' : '0';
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

TEST(LockDirectories, CreateOnceWithTheOwnerThenRelease) {
    TempDir t;
    fs::path dir = t / "codex/tmp/provider-sync.lock";
    auto before = static_cast<std::uint64_t>(std::time(nullptr));
    ASSERT_TRUE(lock_dir_create(dir));  // parents created
    auto after = static_cast<std::uint64_t>(std::time(nullptr));
    std::string text = read_text(dir / "owner.json");
    auto owner = lock_dir_read_owner(dir);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_GE(owner->startedAt, before);
    EXPECT_LE(owner->startedAt, after);
    EXPECT_EQ(text, lock_dir_owner_json(*owner));
    EXPECT_EQ(lock_dir_owner_json({12, 34}), "{\"pid\":12,\"startedAt\":34}");

    // A second taker fails on the creation and leaves the owner alone.
    auto second = lock_dir_create(dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().first_os_code(), EEXIST);
    EXPECT_EQ(read_text(dir / "owner.json"), text);

    lock_dir_release(dir);
    EXPECT_FALSE(fs::exists(dir));
    lock_dir_release(dir);  // releasing a free lock is fine
    EXPECT_TRUE(lock_dir_create(dir));
}

TEST(LockDirectories, OwnerIsUsableOnlyWithANonNegativeIntegerPid) {
    TempDir t;
    struct Case {
        std::optional<std::string> text;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {"{\"pid\":5,\"startedAt\":7}", 5u},
        {"{\"startedAt\":7,\"pid\":0}", 0u},
        {"{\"pid\":4294967301}", 5u},  // the low 32 bits
        {"{\"pid\":-1}", std::nullopt},
        {"{\"pid\":\"5\"}", std::nullopt},
        {"{\"pid\":5.0}", std::nullopt},
        {"{\"owner\":5}", std::nullopt},
        {"[5]", std::nullopt},
        {"not json", std::nullopt},
        {std::nullopt, std::nullopt},  // no owner.json at all
    };
    for (const auto& c : cases) {
        fs::remove_all(t / "l");
        fs::create_directories(t / "l");
        if (c.text) write_text(t / "l/owner.json", *c.text);
        auto owner = lock_dir_read_owner(t / "l");
        EXPECT_EQ(owner ? std::optional<std::uint32_t>(owner->pid) : std::nullopt, c.pid) << c.text.value_or("(none)");
    }
}

}  // namespace
}  // namespace vv::support
