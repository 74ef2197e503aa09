// The runtime's primitives under contention: the async mutex, the one-shot,
// supervised tasks, the blocking pool and time limits.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/blocking.h"
#include "async/event.h"
#include "async/mutex.h"
#include "async/oneshot.h"
#include "async/panic.h"
#include "async/runtime.h"
#include "async/spawn.h"
#include "async/timeout.h"
#include "async/timer.h"
#include "testlib/fixtures.h"

namespace vv::async {
namespace {

using namespace std::chrono_literals;

// ASSERT_* returns, which a coroutine cannot do.
#define CO_ASSERT(cond)                                  \
    if (!(cond)) {                                       \
        ADD_FAILURE() << "assertion failed: " #cond;     \
        co_return;                                       \
    }

std::mutex g_panics_m;
std::vector<std::string> g_panics;

void record_panic(std::string_view message, std::string_view location) {
    std::lock_guard lock(g_panics_m);
    g_panics.push_back(std::string(message) + " @ " + std::string(location));
}

class AsyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_panic_hook(&record_panic);
        std::lock_guard lock(g_panics_m);
        g_panics.clear();
    }
    void TearDown() override { set_panic_hook(nullptr); }
    std::vector<std::string> panics() {
        std::lock_guard lock(g_panics_m);
        return g_panics;
    }
    Runtime rt{RuntimeOptions{.workers = 4, .blocking_threads = 4}};
};

TEST_F(AsyncTest, MutexExcludesUnderContention) {
    AsyncMutex mutex;
    int counter = 0;  // deliberately not atomic: only the mutex protects it
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    constexpr int kTasks = 16, kRounds = 200;
    rt.block_on_for_tests([&]() -> Task<void> {
        std::vector<TaskHandle> tasks;
        for (int t = 0; t < kTasks; ++t) {
            tasks.push_back(spawn("worker", [&]() -> Task<void> {
                for (int i = 0; i < kRounds; ++i) {
                    auto guard = co_await mutex.lock();
                    if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
                    int seen = counter;
                    if (i % 16 == 0) co_await sleep_for(0ms);  // hold the lock across a wait
                    counter = seen + 1;
                    inside.fetch_sub(1);
                }
            }));
        }
        for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).has_value());
    }());
    EXPECT_EQ(counter, kTasks * kRounds);
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_FALSE(mutex.is_locked());
}

TEST_F(AsyncTest, MutexServesWaitersInOrderAndTryLockRespectsHolder) {
    AsyncMutex mutex;
    std::vector<int> order;
    std::mutex order_m;
    rt.block_on_for_tests([&]() -> Task<void> {
        auto held = co_await mutex.lock();
        EXPECT_FALSE(mutex.try_lock().has_value());
        std::vector<TaskHandle> tasks;
        for (int i = 0; i < 5; ++i) {
            tasks.push_back(spawn("waiter", [&, i]() -> Task<void> {
                auto g = co_await mutex.lock();
                std::lock_guard lock(order_m);
                order.push_back(i);
            }));
            co_await sleep_for(5ms);  // let each waiter queue up before the next one starts
        }
        held.unlock();
        for (auto& t : tasks) (void)co_await t.join();
        EXPECT_TRUE(mutex.try_lock().has_value());
    }());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(AsyncTest, CancelledLockWaitTakesNothing) {
    AsyncMutex mutex;
    rt.block_on_for_tests([&]() -> Task<void> {
        auto held = co_await mutex.lock();
        auto r = co_await with_timeout(mutex.lock(), 20ms, "lock");
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "lock timed out after 20 ms");
        held.unlock();
        // The abandoned waiter must not have been handed the permit.
        auto again = co_await with_timeout(mutex.lock(), 500ms, "lock");
        EXPECT_TRUE(again.has_value());
    }());
    EXPECT_FALSE(mutex.is_locked());
}

TEST_F(AsyncTest, AsyncMutexedGivesAccessOnlyUnderLock) {
    AsyncMutexed<std::vector<int>> slot;
    rt.block_on_for_tests([&]() -> Task<void> {
        std::vector<TaskHandle> tasks;
        for (int i = 0; i < 8; ++i) {
            tasks.push_back(spawn("push", [&, i]() -> Task<void> {
                auto v = co_await slot.lock();
                v->push_back(i);
                co_await sleep_for(1ms);
            }));
        }
        for (auto& t : tasks) (void)co_await t.join();
        auto v = co_await slot.lock();
        EXPECT_EQ(v->size(), 8u);
        EXPECT_FALSE(slot.try_lock().has_value());
    }());
}

TEST_F(AsyncTest, EventWakesEveryWaiter) {
    Event ev;
    std::atomic<int> woke{0};
    rt.block_on_for_tests([&]() -> Task<void> {
        std::vector<TaskHandle> tasks;
        for (int i = 0; i < 20; ++i) {
            tasks.push_back(spawn("wait", [&]() -> Task<void> {
                co_await ev.wait();
                woke.fetch_add(1);
            }));
        }
        co_await sleep_for(10ms);
        EXPECT_EQ(woke.load(), 0);
        ev.set();
        ev.set();
        for (auto& t : tasks) (void)co_await t.join();
        co_await ev.wait();  // already set: at once
    }());
    EXPECT_EQ(woke.load(), 20);
}

TEST_F(AsyncTest, SupervisedTaskPanicEndsOnlyThatTask) {
    rt.block_on_for_tests([&]() -> Task<void> {
        auto bad = spawn("bad", []() -> Task<void> {
            co_await sleep_for(1ms);
            throw std::runtime_error("boom");
        });
        auto good = spawn("good", []() -> Task<void> { co_await sleep_for(5ms); });
        auto r = co_await bad.join();
        CO_ASSERT(!(r.has_value()));
        EXPECT_EQ(r.error().message(), "task bad panicked: boom");
        EXPECT_TRUE((co_await good.join()).has_value());
    }());
    auto p = panics();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].rfind("boom @ tests/async/async_test.cpp:", 0), 0u) << p[0];
}

TEST_F(AsyncTest, ExplicitPanicCarriesItsLocationAndOddPayloadsAreUnknown) {
    rt.block_on_for_tests([&]() -> Task<void> {
        auto t = spawn("p", []() -> Task<void> {
            co_await sleep_for(0ms);
            panic("explicit");
        });
        (void)co_await t.join();
        auto n = spawn("n", []() -> Task<void> {
            co_await sleep_for(0ms);
            throw 42;
        });
        auto r = co_await n.join();
        EXPECT_EQ(r.error().message(), "task n panicked: unknown panic payload");
    }());
    auto p = panics();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_NE(p[0].find("explicit @ tests/async/async_test.cpp:"), std::string::npos);
    EXPECT_EQ(p[1].rfind("unknown panic payload @ ", 0), 0u);
}

TEST_F(AsyncTest, AbortAndStopEndTasksAtTheirWait) {
    rt.block_on_for_tests([&]() -> Task<void> {
        auto forever = spawn("forever", []() -> Task<void> { co_await sleep_for(std::chrono::hours(1)); });
        forever.abort();
        auto r = co_await with_timeout(forever.join(), 2s, "join");
        CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().message(), "task forever was cancelled");
        EXPECT_TRUE(forever.finished());

        // Aborted while it waits on two operations at once: both branches end
        // aborted, and that is still a cancellation, not a panic.
        auto racing = spawn("racing", []() -> Task<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            co_await (sleep_for(std::chrono::hours(1)) || sleep_for(std::chrono::hours(2)));
        });
        auto both = spawn("both", []() -> Task<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            co_await (sleep_for(std::chrono::hours(1)) && sleep_for(std::chrono::hours(2)));
        });
        co_await sleep_for(5ms);
        racing.abort();
        both.abort();
        auto raced = co_await with_timeout(racing.join(), 2s, "join");
        CO_ASSERT(!raced.has_value());
        EXPECT_EQ(raced.error().message(), "task racing was cancelled");
        auto joined = co_await with_timeout(both.join(), 2s, "join");
        CO_ASSERT(!joined.has_value());
        EXPECT_EQ(joined.error().message(), "task both was cancelled");

        std::atomic<bool> cleaned{false};
        auto stoppable = spawn_stoppable("watch", [&](StopToken stop) -> Task<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            co_await (stop.wait() || sleep_for(std::chrono::hours(1)));
            cleaned = true;
        });
        co_await sleep_for(5ms);
        auto s = co_await with_timeout(stoppable.stop(), 2s, "stop");
        CO_ASSERT(s.has_value());
        EXPECT_TRUE(cleaned.load());
    }());
    EXPECT_TRUE(panics().empty()) << panics().front();
}

TEST_F(AsyncTest, RunBlockingUsesThePoolAndReportsFailures) {
    rt.block_on_for_tests([&]() -> Task<void> {
        auto caller = std::this_thread::get_id();
        auto r = co_await run_blocking([caller] {
            EXPECT_NE(std::this_thread::get_id(), caller);
            return 7;
        });
        EXPECT_EQ(r.value_or(0), 7);
        auto v = co_await run_blocking([] {});
        EXPECT_TRUE(v.has_value());
        auto bad = co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
        CO_ASSERT(!(bad.has_value()));
        EXPECT_EQ(bad.error().message(), "blocking task panicked: disk on fire");

        // More jobs than pool threads all complete; they ran concurrently.
        std::atomic<int> running{0}, peak{0};
        std::vector<TaskHandle> tasks;
        for (int i = 0; i < 12; ++i) {
            tasks.push_back(spawn("b", [&]() -> Task<void> {
                auto r = co_await run_blocking([&] {
                    int now = running.fetch_add(1) + 1;
                    int p = peak.load();
                    while (now > p && !peak.compare_exchange_weak(p, now)) {
                    }
                    std::this_thread::sleep_for(10ms);
                    running.fetch_sub(1);
                });
                EXPECT_TRUE(r.has_value());
            }));
        }
        for (auto& t : tasks) (void)co_await t.join();
        EXPECT_LE(peak.load(), 4);
        EXPECT_GE(peak.load(), 2);
    }());
    auto p = panics();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].rfind("disk on fire @ tests/async/async_test.cpp:", 0), 0u) << p[0];
}

TEST_F(AsyncTest, TimeLimitCancelsSlowBlockingWaitButJobFinishes) {
    std::atomic<bool> finished{false};
    rt.block_on_for_tests([&]() -> Task<void> {
        auto r = co_await with_timeout(run_blocking([&] {
                                           std::this_thread::sleep_for(100ms);
                                           finished = true;
                                           return 1;
                                       }),
                                       10ms, "slow job");
        CO_ASSERT(!(r.has_value()));
        EXPECT_EQ(r.error().message(), "slow job timed out after 10 ms");
        EXPECT_FALSE(finished.load());
        co_await sleep_for(300ms);
        EXPECT_TRUE(finished.load());
        auto ok = co_await with_timeout(sleep_for(1ms), 1s, "quick");
        EXPECT_TRUE(ok.has_value());
    }());
}

TEST(RuntimeLifecycle, ShutdownLeavesAStuckBlockingJobBehind) {
    std::atomic<bool> release{false};
    std::atomic<bool> job_ran{false};
    std::atomic<bool> job_left{false};
    // The job stays stuck until the test releases it, which happens only after
    // the shutdown returned: a shutdown that waited for it would never return.
    std::promise<void> shut_down;
    std::thread owner([&] {
        {
            Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 1, .blocking_drain = 50ms}};
            rt.post_blocking([&] {
                job_ran = true;
                while (!release.load()) std::this_thread::sleep_for(1ms);
                job_left = true;
            });
            while (!job_ran.load()) std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(Runtime::current(), nullptr);
        shut_down.set_value();
    });
    const bool returned = shut_down.get_future().wait_for(testlib::kHangGuard) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the shutdown waited for the stuck job";
    EXPECT_FALSE(job_left.load());
    release = true;
    owner.join();
    while (!job_left.load()) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace vv::async
