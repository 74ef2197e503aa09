#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/spawn.h"
#include "async/timer.h"
#include "devtools/chromium.h"
#include "devtools/evaluate.h"
#include "devtools/recording_bridge.h"
#include "devtools/supervision.h"
#include "testlib/fixtures.h"

namespace vv::devtools {
namespace {

int count(const std::string& log, const std::string& event) {
    int n = 0;
    for (std::size_t at = log.find(" " + event + " "); at != std::string::npos; at = log.find(" " + event + " ", at + 1)) ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string& log, const std::string& event) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = log.find(" " + event + " ", at)) != std::string::npos) {
        std::size_t end = log.find('\n', at);
        out.push_back(log.substr(at, end - at));
        at = end;
    }
    return out;
}

class Supervision : public ::testing::Test {
protected:
    std::string log() { return testlib::read_text(home_.data_dir() / "vandrel-vivaze.log"); }
    testlib::ScopedHome home_;
    async::Runtime rt_{async::RuntimeOptions{2, 2}};
};

// ---- ensure injection ----------------------------------------------------------------------

struct Script {
    std::deque<std::optional<bool>> child;  // answers of the Codex check, tries 2, 3, ...
    int succeed_at = 0;                      // the try that injects (0: none)
    int tries = 0, checks = 0, sleeps = 0;
};

EnsureInjectionHost scripted(std::shared_ptr<Script> s, unsigned limit = 120) {
    EnsureInjectionHost h;
    h.codex_child_check = [s]() -> Task<std::optional<bool>> {
        ++s->checks;
        std::optional<bool> a = true;
        if (!s->child.empty()) {
            a = s->child.front();
            s->child.pop_front();
        }
        co_return a;
    };
    h.inject = [s]() -> Task<Status> {
        ++s->tries;
        if (s->tries == s->succeed_at) co_return Status{};
        co_return fail(Error("cause").context("No injectable Codex page target found"));
    };
    h.sleep = [s](std::chrono::steady_clock::duration) -> Task<void> {
        ++s->sleeps;
        co_return;
    };
    h.tries = limit;
    return h;
}

TEST_F(Supervision, EnsureInjectionGivesUpOnlyWhenCodexIsGoneOrEveryTryFailed) {
    struct Case {
        const char* name;
        std::deque<std::optional<bool>> child;
        int succeed_at;
        bool result;
        int tries, checks, retry_events;
        int aborted_attempt;  // 0: no abort event
    };
    const Case cases[] = {
        {"first try", {}, 1, true, 1, 0, 0, 0},
        {"gone on tries 2, 3 and 4", {false, false, false}, 0, false, 3, 3, 3, 4},
        {"a running answer restarts the count", {false, false, true, false, false}, 7, true, 7, 6, 6, 0},
        {"no answer counts as running", {false, false, std::nullopt, false, false}, 7, true, 7, 6, 6, 0},
        {"every try fails", {}, 0, false, 120, 119, 120, 0},
    };
    for (const auto& c : cases) {
        testlib::ScopedHome home;
        auto s = std::make_shared<Script>();
        s->child = c.child;
        s->succeed_at = c.succeed_at;
        bool r = rt_.block_on_for_tests(ensure_injection(scripted(s), 9229, 57321));
        std::string text = testlib::read_text(home.data_dir() / "vandrel-vivaze.log");
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(s->tries, c.tries) << c.name;
        EXPECT_EQ(s->checks, c.checks) << c.name;
        EXPECT_EQ(count(text, "launcher.ensure_injection_retry_failed"), c.retry_events) << c.name;
        EXPECT_EQ(s->sleeps, c.retry_events) << c.name;
        auto aborted = lines_of(text, "launcher.ensure_injection_aborted_codex_exited");
        if (c.aborted_attempt) {
            ASSERT_EQ(aborted.size(), 1u) << c.name;
            EXPECT_NE(aborted[0].find("attempt=" + std::to_string(c.aborted_attempt)), std::string::npos) << aborted[0];
        } else {
            EXPECT_TRUE(aborted.empty()) << c.name;
        }
        auto retries = lines_of(text, "launcher.ensure_injection_retry_failed");
        if (!retries.empty()) {
            // The outermost message only.
            EXPECT_NE(retries[0].find("No injectable Codex page target found"), std::string::npos) << retries[0];
            EXPECT_EQ(retries[0].find("cause"), std::string::npos) << retries[0];
        }
    }
}

TEST_F(Supervision, TheRetryRuleOfTheInjections) {
    struct Case {
        const char* name;
        bool gone;
        int attempts, sleeps;
    } cases[] = {{"Codex gone after the first failure", true, 1, 0}, {"Codex there", false, 20, 20}};
    for (const auto& c : cases) {
        auto tries = std::make_shared<int>(0);
        auto sleeps = std::make_shared<int>(0);
        RetryRule rule;
        rule.codex_gone = [gone = c.gone]() -> Task<bool> { co_return gone; };
        rule.sleep = [sleeps](std::chrono::steady_clock::duration d) -> Task<void> {
            EXPECT_EQ(d, std::chrono::milliseconds(500));
            ++*sleeps;
            co_return;
        };
        auto attempt = [tries]() -> Task<Status> {
            int n = ++*tries;
            co_return fail("attempt " + std::to_string(n));
        };
        auto r = rt_.block_on_for_tests(with_injection_retries(attempt, rule));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "attempt " + std::to_string(c.attempts)) << c.name;
        EXPECT_EQ(*tries, c.attempts) << c.name;
        EXPECT_EQ(*sleeps, c.sleeps) << c.name;
    }
}

// ---- the watchdog ----------------------------------------------------------------------------

struct Rounds {
    std::mutex m;
    std::deque<bool> answers;  // then true forever
    int rounds = 0;
    std::vector<std::chrono::steady_clock::time_point> began;  // when each round's check began
    bool overlay_fails = false;
    std::atomic<bool> cursor_ended{false};
};

WatchdogParts scripted_parts(std::shared_ptr<Rounds> r, std::chrono::milliseconds second) {
    WatchdogParts p;
    p.second = second;
    p.check = [r]() -> Task<bool> {
        std::lock_guard lock(r->m);
        ++r->rounds;
        r->began.push_back(std::chrono::steady_clock::now());
        if (r->answers.empty()) co_return true;
        bool a = r->answers.front();
        r->answers.pop_front();
        co_return a;
    };
    p.overlay_sync = [r]() -> Task<Status> {
        if (r->overlay_fails) co_return fail("no overlay");
        co_return Status{};
    };
    p.overlay_log = [](const Status&) {};
    p.cursor_driver = [r]() -> Task<void> {
        struct Mark {
            std::shared_ptr<Rounds> r;
            ~Mark() { r->cursor_ended = true; }
        } mark{r};
        while (true) co_await async::sleep_for(std::chrono::seconds(1));
    };
    return p;
}

TEST_F(Supervision, WatchdogBacksOffAndSuspendsOnceThenResets) {
    auto r = std::make_shared<Rounds>();
    // Ten failures, a success, eight failures, a success, then healthy.
    for (int i = 0; i < 10; ++i) r->answers.push_back(false);
    r->answers.push_back(true);
    for (int i = 0; i < 8; ++i) r->answers.push_back(false);
    async::StopSource stop;
    auto parts = scripted_parts(r, std::chrono::milliseconds(4));
    auto token = stop.token();
    auto task = async::spawn("watchdog", bridge_watchdog(parts, token, 9229, 57321));
    for (int i = 0; i < 400 && r->rounds < 22; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
    (void)rt_.block_on_for_tests(task.join());
    EXPECT_TRUE(r->cursor_ended);
    std::string text = log();
    auto backoffs = lines_of(text, "bridge.watchdog_backoff");
    ASSERT_EQ(backoffs.size(), 9u);  // 5 for the first run, 4 (failures 5 to 8) for the second
    const int secs[] = {5, 10, 20, 40, 60, 5, 10, 20, 40};
    for (std::size_t i = 0; i < backoffs.size(); ++i) {
        EXPECT_NE(backoffs[i].find("backoff_secs=" + std::to_string(secs[i])), std::string::npos) << backoffs[i];
        EXPECT_EQ(backoffs[i].find("helper_port"), std::string::npos) << backoffs[i];
    }
    auto suspended = lines_of(text, "bridge.watchdog_suspended");
    ASSERT_EQ(suspended.size(), 1u);
    EXPECT_NE(suspended[0].find("consecutive_failures=10"), std::string::npos) << suspended[0];
    EXPECT_NE(suspended[0].find("too many consecutive failures, waiting for manager restart"), std::string::npos);
    EXPECT_NE(suspended[0].find("helper_port=57321"), std::string::npos);
}

TEST_F(Supervision, WatchdogRoundsKeepTheirScheduleAndAFailingOverlayIsNoFailure) {
    auto r = std::make_shared<Rounds>();
    r->overlay_fails = true;
    async::StopSource stop;
    const auto period = std::chrono::milliseconds(100);
    auto parts = scripted_parts(r, period / 5);  // a round every 100 ms, the first at once
    auto token = stop.token();
    const auto before = std::chrono::steady_clock::now();
    auto task = async::spawn("watchdog", bridge_watchdog(parts, token, 1, 2));
    const auto rounds = [&r] { std::lock_guard lock(r->m); return r->rounds; };
    const auto guard = before + testlib::kHangGuard;
    while (rounds() < 6 && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
    (void)rt_.block_on_for_tests(task.join());
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_GE(rounds(), 6);
    // Round k keeps its tick: never before k periods from the start (a late
    // one, on a busy machine, is followed by the ticks it missed), and never
    // more rounds than ticks have passed.
    for (std::size_t k = 0; k < r->began.size(); ++k) EXPECT_GE(r->began[k] - before, k * period) << k;
    EXPECT_LE(static_cast<long>(r->began.size()), (ended - before) / period + 1);
    EXPECT_EQ(count(log(), "bridge.watchdog_backoff"), 0);
}

TEST_F(Supervision, AStopEndsAPauseAtOnce) {
    auto r = std::make_shared<Rounds>();
    for (int i = 0; i < 9; ++i) r->answers.push_back(false);
    async::StopSource stop;
    const auto second = std::chrono::milliseconds(100);
    auto parts = scripted_parts(r, second);  // the ninth failure pauses 55 "seconds": 5.5 s
    auto token = stop.token();
    auto task = async::spawn("watchdog", bridge_watchdog(parts, token, 1, 2));
    const auto guard = std::chrono::steady_clock::now() + testlib::kHangGuard;
    while (count(log(), "bridge.watchdog_backoff") < 5 && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(count(log(), "bridge.watchdog_backoff"), 5);  // the ninth failure's pause has begun
    auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    (void)rt_.block_on_for_tests(task.join());
    // Well inside the pause: the stop ended it, the pause did not run out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 55 * second - std::chrono::milliseconds(500));
    EXPECT_TRUE(r->cursor_ended);
}

TEST(WatchdogBackoff, Table) {
    const std::pair<std::uint32_t, unsigned> cases[] = {{1, 0}, {4, 0}, {5, 5}, {6, 10}, {7, 20}, {8, 40}, {9, 60}, {10, 60}, {UINT32_MAX, 60}};
    for (auto [n, secs] : cases) EXPECT_EQ(watchdog_backoff_secs(n), secs) << n;
}

// ---- the health check against Chromium -----------------------------------------------------

class HealthChromium : public Supervision {
protected:
    void SetUp() override {
        chromium_ = std::make_unique<testlib::Chromium>("data:text/html,<title>ChatGPT</title><body>page</body>");
        ASSERT_TRUE(chromium_->wait_for_title("ChatGPT"));
        record_ = std::make_shared<testlib::BridgeRecord>();
    }
    InjectionServices services() {
        InjectionServices s;
        s.sessions = testlib::recording_sessions(record_);
        return s;
    }
    settings::BackendSettings relay_settings() {
        auto s = settings::settings_default();
        s.activeSelection = settings::ActiveSelection::relay("r1");
        return s;
    }
    HealthCheckParts parts(std::uint16_t port) {
        HealthCheckParts p;
        p.load_settings = [this] { return relay_settings(); };
        p.launcher_inject = [this, port](settings::BackendSettings s) {
            return try_inject_once(std::move(s), port, 57321, services(), slot_, "test.inject_skipped");
        };
        p.sleep = [](std::chrono::steady_clock::duration) -> Task<void> { co_return; };
        return p;
    }
    std::unique_ptr<testlib::Chromium> chromium_;
    std::shared_ptr<testlib::BridgeRecord> record_;
    SessionSlotPtr slot_ = std::make_shared<SessionSlot>();
};

TEST_F(HealthChromium, AHealthyBridgeALostOneAndAFailingAnswer) {
    std::uint16_t port = chromium_->port();
    ASSERT_TRUE(rt_.block_on_for_tests(try_inject_once(relay_settings(), port, 57321, services(), slot_, "test.inject_skipped")));
    EXPECT_TRUE(rt_.block_on_for_tests(bridge_check_and_reinject(parts(port), port, 57321)));
    EXPECT_EQ(count(log(), "bridge.reinject_start"), 0);
    EXPECT_EQ(record_->snapshot(), std::vector<std::string>{"/backend/status"});

    // The session is gone: the page's call is never answered, the 2 s timer
    // wins, and the page is injected again.
    {
        std::lock_guard lock(slot_->m);
        slot_->handle->stop->request_stop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(rt_.block_on_for_tests(bridge_check_and_reinject(parts(port), port, 57321)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
    std::string text = log();
    EXPECT_EQ(count(text, "bridge.health_check_failed"), 0);
    EXPECT_EQ(count(text, "bridge.reinject_start"), 1);
    EXPECT_NE(text.find("via_hook=false"), std::string::npos);
    EXPECT_EQ(count(text, "bridge.reinject_ok"), 1);

    // An answer whose status is not "ok" is not healthy either; the hook re-injects.
    {
        std::lock_guard lock(record_->m);
        record_->answer_status = "failed";
    }
    HealthCheckParts hooked = parts(port);
    hooked.hook = [](std::uint16_t, std::uint16_t) -> Task<bool> { co_return false; };
    EXPECT_FALSE(rt_.block_on_for_tests(bridge_check_and_reinject(hooked, port, 57321)));
    text = log();
    EXPECT_NE(text.find("via_hook=true"), std::string::npos);
    auto failed = lines_of(text, "bridge.reinject_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("bridge reinjection via launcher hooks failed"), std::string::npos);
}

TEST_F(HealthChromium, OfficialModeAndAnAppThatIsNotThere) {
    HealthCheckParts official = parts(chromium_->port());
    official.load_settings = [] {
        auto s = settings::settings_default();
        s.activeSelection = settings::ActiveSelection::official_live();
        return s;
    };
    EXPECT_FALSE(rt_.block_on_for_tests(bridge_check_and_reinject(official, chromium_->port(), 57321)));
    EXPECT_EQ(count(log(), "bridge.reinject_start"), 0);

    std::uint16_t port = chromium_->port();
    chromium_->stop();
    EXPECT_FALSE(rt_.block_on_for_tests(bridge_check_and_reinject(parts(port), port, 57321)));
    std::string text = log();
    EXPECT_EQ(count(text, "bridge.health_check_failed"), 1);
    EXPECT_EQ(count(text, "bridge.reinject_start"), 1);
    auto failed = lines_of(text, "bridge.reinject_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("failed to query CDP targets on loopback addresses"), std::string::npos) << failed[0];
}

}  // namespace
}  // namespace vv::devtools
