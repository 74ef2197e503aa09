// The single-instance guard across processes, the fallback when only the port
// is taken, release, and the loopback probes.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/guard.h"
#include "app/guard_port.h"
#include "helper/start_lock.h"
#include "platform/fs.h"
#include "platform/loopback.h"
#include "support/app_paths.h"
#include "testlib/fixtures.h"

namespace vv::app {
namespace {

using namespace std::chrono_literals;
using testlib::ScopedEnv;
using testlib::ScopedHome;

std::string log_text(const ScopedHome& home) { return testlib::read_text(home.data_dir() / "vandrel-vivaze.log"); }

std::uint16_t free_port() {
    auto l = platform::TcpListener::bind_ipv4_loopback(0);
    return l ? l->port() : 0;
}

TEST(Guard, SecondProcessFindsItHeld) {
    ScopedHome home;
    std::uint16_t port = free_port();
    ScopedEnv env("TARNWICK_GUARD_PORT", std::to_string(port));
    int ready[2];
    int hold[2];  // the holder keeps the guard until this test lets go of the write end
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(hold[1]);
        auto r = launcher_guard_acquire(9229, std::nullopt, false);
        char c = std::holds_alternative<GuardAcquired>(r) ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(hold[0], &c, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto second = launcher_guard_acquire(9229, std::nullopt, true);
    EXPECT_TRUE(std::holds_alternative<GuardAlreadyRunning>(second));
    EXPECT_NE(log_text(home).find(fmt::format("launcher.already_running [src/app/guard.cpp")), std::string::npos);
    EXPECT_NE(log_text(home).find(fmt::format("guard_port={} debug_port=9229", port)), std::string::npos);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(hold[1]);
    // The holder is gone: the system released its lock.
    auto third = launcher_guard_acquire(9229, std::nullopt, true);
    EXPECT_TRUE(std::holds_alternative<GuardAcquired>(third));
}

TEST(Guard, PortTakenByOtherProgramFallsBackToTheLockAlone) {
    ScopedHome home;
    auto squatter = platform::TcpListener::bind_ipv4_loopback(0);
    ASSERT_TRUE(squatter);
    ScopedEnv env("TARNWICK_GUARD_PORT", std::to_string(squatter->port()));
    auto first = launcher_guard_acquire(9229, std::nullopt, true);
    ASSERT_TRUE(std::holds_alternative<GuardAcquired>(first));
    auto& guard = std::get<GuardAcquired>(first).guard;
    EXPECT_TRUE(guard.fallback());
    EXPECT_TRUE(guard.holds_lock_for_tests());
    EXPECT_FALSE(guard.holds_listener_for_tests());
    EXPECT_NE(log_text(home).find("launcher.guard_fallback"), std::string::npos);
    // A further launcher is still refused by the lock (another handle, same process).
    EXPECT_TRUE(std::holds_alternative<GuardAlreadyRunning>(launcher_guard_acquire(9229, std::nullopt, true)));
    guard.release();
    EXPECT_FALSE(guard.holds_lock_for_tests());
    EXPECT_TRUE(std::holds_alternative<GuardAcquired>(launcher_guard_acquire(9229, std::nullopt, true)));
}

TEST(Guard, NormalGuardHoldsLockAndListenerUntilReleased) {
    ScopedHome home;
    std::uint16_t port = free_port();
    ScopedEnv env("TARNWICK_GUARD_PORT", std::to_string(port));
    {
        auto r = launcher_guard_acquire(9229, std::nullopt, true);
        ASSERT_TRUE(std::holds_alternative<GuardAcquired>(r));
        EXPECT_TRUE(loopback_port_listening(port));
        EXPECT_TRUE(platform::exists(home.data_dir() / "locks" / fmt::format("loopback-port-{}.lock", port)));
    }
    EXPECT_FALSE(loopback_port_listening(port));
}

TEST(Guard, PortZeroTakesNoLockSoEveryLauncherGetsOne) {
    ScopedHome home;
    ScopedEnv env("TARNWICK_GUARD_PORT_OFFSET", "8216");  // (57320 + 8216) mod 65536 = 0
    auto a = launcher_guard_acquire(9229, std::nullopt, true);
    auto b = launcher_guard_acquire(9229, std::nullopt, true);
    ASSERT_TRUE(std::holds_alternative<GuardAcquired>(a));
    ASSERT_TRUE(std::holds_alternative<GuardAcquired>(b));
    EXPECT_FALSE(std::get<GuardAcquired>(a).guard.holds_lock_for_tests());
    EXPECT_TRUE(std::get<GuardAcquired>(a).guard.holds_listener_for_tests());
}

TEST(Guard, ClientProfileGuardPorts) {
    settings::CodexClientProfile p;
    for (auto [helper, guard] : {std::pair{57321, 21321}, {19999, 21000}, {65535, 21535}}) {
        p.helperPort = static_cast<std::uint16_t>(helper);
        EXPECT_EQ(app::launcher_guard_port_for_instance(p), guard) << helper;
    }
}

TEST(Guard, HelperStartLockIsExclusive) {
    ScopedHome home;
    {
        auto a = helper::gateway_start_lock_acquire(57321);
        ASSERT_TRUE(a);
        auto b = helper::gateway_start_lock_acquire(57321);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().message(), helper::kStartLockHeld);
        EXPECT_EQ(b.error().first_os_code(), EWOULDBLOCK);
    }
    EXPECT_TRUE(helper::gateway_start_lock_acquire(57321));
}

TEST(LoopbackPorts, FreePortNearAndListening) {
    EXPECT_EQ(loopback_free_port_near(0), 0);
    auto held = platform::TcpListener::bind_ipv4_loopback(0);
    ASSERT_TRUE(held);
    std::uint16_t other = loopback_free_port_near(held->port());
    EXPECT_NE(other, held->port());
    EXPECT_NE(other, 0);
    std::uint16_t silent = free_port();
    EXPECT_EQ(loopback_free_port_near(silent), silent);
    EXPECT_FALSE(loopback_port_listening(silent));
    // The refusal itself ends a probe of a silent port: with a limit no test
    // outlives, it still comes back at once.
    EXPECT_FALSE(platform::tcp_connect_probe_ipv4(silent, std::chrono::hours(24)));
    EXPECT_TRUE(loopback_port_listening(held->port()));
}

}  // namespace
}  // namespace vv::app
