#pragma once
// The process's one asynchronous runtime: a small fixed set of event loops,
// each an io_context run by one thread of its own, and a separate pool of
// threads for blocking work (files, SQLite, processes). Exactly one Runtime
// exists at a time; it is reachable through Runtime::current() so that
// spawn() and run_blocking() need no executor argument.
//
// Work stays on the loop it started on: a task runs on the loop of the thread
// that spawned it (the first loop when spawned from outside the runtime), a
// transfer on its caller's loop, a blocking job's result comes back to the
// awaiting coroutine's loop. The helper hands each accepted connection to one
// loop (next_io), so a connection and everything it starts share one thread:
// no hand-offs between threads on the proxy path, no lock contention, and
// strands (still used for the order of a task's parts) cost next to nothing.
//
// This header includes Asio's io_context: include it from .cpp files only.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "async/task.h"

namespace vv::async {

namespace asio = boost::asio;

struct RuntimeOptions {
    // Event loops, each with one thread; 0: one per hardware thread, at
    // least 2 and at most kDefaultLoops.
    unsigned workers = 0;
    unsigned blocking_threads = 32;  // fixed size of the blocking pool
    // How long the shutdown waits for blocking jobs still running before it
    // leaves their threads behind.
    std::chrono::milliseconds blocking_drain = std::chrono::milliseconds(2000);
};

class BlockingPool;

// The most event loops a runtime runs by default: past a handful, more loops
// only spread a few connections thinner and wake more threads.
inline constexpr unsigned kDefaultLoops = 4;

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The runtime of the process; null when none exists.
    static Runtime* current();

    // The loop of the calling thread; the first loop when called from a
    // thread outside the runtime (main, tests, blocking jobs).
    asio::io_context& io();
    asio::io_context& io(std::size_t index);
    std::size_t loops() const { return contexts_.size(); }
    // The loop for the next connection, in turn.
    asio::io_context& next_io();
    // Whether `ctx` is one of this runtime's loops.
    bool owns(const asio::execution_context& ctx) const;
    asio::any_io_executor executor() { return io().get_executor(); }

    // Queues a job on the blocking pool. Returns false when the pool is shut down.
    bool post_blocking(std::move_only_function<void()> job);

    // Lets threads outside the runtime (blocking jobs) post completions to it
    // for as long as it runs; after shutdown the completions are dropped, so a
    // job that outlives the runtime never touches a destroyed io_context.
    class Gate {
    public:
        bool post(const asio::any_io_executor& ex, std::move_only_function<void()> fn);
        void close();

    private:
        std::mutex m_;
        bool open_ = true;
    };
    std::shared_ptr<Gate> gate() const { return gate_; }

    // A fresh strand of the calling thread's loop (see io()). Every task runs
    // on a strand of its own, so the parts of one task (its awaited
    // operations, its cancellation handlers) never run at the same time.
    asio::strand<asio::io_context::executor_type> make_strand() { return asio::make_strand(io()); }
    // A fresh strand of the chosen loop.
    static asio::strand<asio::io_context::executor_type> make_strand(asio::io_context& loop) {
        return asio::make_strand(loop);
    }

    // Runs the coroutine on the runtime and blocks the calling thread (which
    // must not be a worker) until it has finished; rethrows what escaped it.
    // For tests and tools: the program's main waits for its run in a loop of
    // its own that also watches for a shutdown request.
    template <class T>
    T block_on_for_tests(Task<T> main) {
        auto fut = asio::co_spawn(make_strand(), std::move(main), asio::use_future);
        return fut.get();
    }

    // Stops the loops and the blocking pool; called by the destructor.
    void shutdown();

private:
    class Context;
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<WorkGuard> work_;
    std::vector<std::thread> workers_;
    std::atomic<std::size_t> next_{0};
    std::unique_ptr<BlockingPool> blocking_;
    RuntimeOptions options_;
    bool stopped_ = false;
    std::shared_ptr<Gate> gate_;
};

}  // namespace vv::async
