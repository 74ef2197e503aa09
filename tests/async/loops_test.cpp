// The runtime's loops: work stays on the loop it started on, and a runtime
// torn down with work waiting on every loop ends it all.
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "async/blocking.h"
#include "async/runtime.h"
#include "async/spawn.h"
#include "async/timer.h"

namespace vv::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Where one step of a task ran.
struct Place {
    asio::io_context* loop = nullptr;
    std::thread::id thread;
    bool operator==(const Place&) const = default;
};

Place here() { return {&Runtime::current()->io(), std::this_thread::get_id()}; }

// A task started on a loop: what it spawns, a blocking job's result and a
// timer all come back to that loop's thread.
TEST(RuntimeLoops, WorkStaysOnTheLoopItStartedOn) {
    Runtime rt{RuntimeOptions{.workers = 4, .blocking_threads = 2}};
    ASSERT_EQ(rt.loops(), 4u);
    std::vector<std::thread::id> threads;
    for (std::size_t i = 0; i < rt.loops(); ++i) {
        auto run = []() -> Task<std::vector<Place>> {
            std::vector<Place> seen{here()};
            Place child;
            auto task = spawn("child", [&child]() -> Task<void> {
                child = here();
                co_return;
            });
            (void)co_await task.join();
            seen.push_back(child);
            auto job = co_await run_blocking([] { return std::this_thread::get_id(); });
            if (job && *job != std::this_thread::get_id()) seen.push_back(here());
            co_await sleep_for(0ms);
            seen.push_back(here());
            co_return seen;
        };
        auto fut = asio::co_spawn(rt.make_strand(rt.io(i)), run(), asio::use_future);
        ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
        std::vector<Place> seen = fut.get();
        ASSERT_EQ(seen.size(), 4u) << "loop " << i << ": the blocking job ran on the loop's thread";
        EXPECT_EQ(seen[0].loop, &rt.io(i));
        for (const Place& p : seen) EXPECT_EQ(p, seen[0]) << "loop " << i;
        threads.push_back(seen[0].thread);
    }
    // Each loop has a thread of its own.
    for (std::size_t i = 0; i < threads.size(); ++i)
        for (std::size_t j = i + 1; j < threads.size(); ++j) EXPECT_NE(threads[i], threads[j]);
}

// Connections are handed to the loops in turn, so each loop gets its share.
TEST(RuntimeLoops, NextLoopTakesEachInTurn) {
    Runtime rt{RuntimeOptions{.workers = 3, .blocking_threads = 1}};
    std::vector<int> count(rt.loops());
    for (int k = 0; k < 9; ++k) {
        asio::io_context* next = &rt.next_io();
        for (std::size_t i = 0; i < rt.loops(); ++i)
            if (next == &rt.io(i)) ++count[i];
    }
    EXPECT_EQ(count, (std::vector<int>{3, 3, 3}));
    asio::io_context foreign;
    EXPECT_TRUE(rt.owns(rt.io(2)));
    EXPECT_FALSE(rt.owns(foreign));
}

// Tasks on every loop, each waiting and holding a strand of the next loop (as
// the acceptor's state holds the strands of connections on other loops): the
// teardown ends every task and frees what each holds while every loop still
// exists. A loop destroyed before the tasks of the others have let go of its
// objects would be used after its end (the sanitizer build reports it).
TEST(RuntimeLoops, TeardownEndsWorkWaitingOnEveryLoop) {
    std::vector<std::future<void>> waiting;
    {
        Runtime rt{RuntimeOptions{.workers = 4, .blocking_threads = 1}};
        const std::size_t n = rt.loops();
        std::latch started(static_cast<std::ptrdiff_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            auto wait = [](asio::io_context* next, std::latch* started) -> Task<void> {
                auto held = asio::make_strand(*next);
                asio::steady_timer mine(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
                started->count_down();
                co_await mine.async_wait(asio::use_awaitable);
                (void)held;
            };
            waiting.push_back(asio::co_spawn(rt.make_strand(rt.io(i)), wait(&rt.io((i + 1) % n), &started), asio::use_future));
        }
        started.wait();
    }
    // Every task was ended (its frame destroyed unfinished), none left behind.
    for (auto& f : waiting) {
        ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
        EXPECT_THROW(f.get(), std::future_error);
    }
}

}  // namespace
}  // namespace vv::async
