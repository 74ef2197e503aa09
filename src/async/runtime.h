#pragma once
// The process's one asynchronous runtime: an io_context run by a fixed pool of
// worker threads, and a separate pool of threads for blocking work (files,
// SQLite, processes). Exactly one Runtime exists at a time; it is reachable
// through Runtime::current() so that spawn() and run_blocking() need no
// executor argument.
//
// This header includes Asio's io_context: include it from .cpp files only.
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
    unsigned workers = 0;            // 0: one per hardware thread, at least 2
    unsigned blocking_threads = 32;  // fixed size of the blocking pool
    // How long the shutdown waits for blocking jobs still running before it
    // leaves their threads behind.
    std::chrono::milliseconds blocking_drain = std::chrono::milliseconds(2000);
};

class BlockingPool;

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The runtime of the process; null when none exists.
    static Runtime* current();

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }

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

    // A fresh strand of the io_context. Every task runs on a strand of its own,
    // so the parts of one task (its awaited operations, its cancellation
    // handlers) never run at the same time.
    asio::strand<asio::io_context::executor_type> make_strand() { return asio::make_strand(io_); }

    // Runs the coroutine on the runtime and blocks the calling thread (which
    // must not be a worker) until it has finished; rethrows what escaped it.
    // For tests and tools: the program's main waits for its run in a loop of
    // its own that also watches for a shutdown request.
    template <class T>
    T block_on_for_tests(Task<T> main) {
        auto fut = asio::co_spawn(make_strand(), std::move(main), asio::use_future);
        return fut.get();
    }

    // Stops the workers and the blocking pool; called by the destructor.
    void shutdown();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
    std::unique_ptr<BlockingPool> blocking_;
    RuntimeOptions options_;
    bool stopped_ = false;
    std::shared_ptr<Gate> gate_;
};

}  // namespace vv::async
