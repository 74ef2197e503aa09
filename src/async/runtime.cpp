#include "async/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/post.hpp>

#include "async/panic.h"

namespace vv::async {

namespace {
std::atomic<Runtime*> g_current{nullptr};
}

// A fixed set of threads taking jobs from one queue. Jobs are expected to end
// by themselves (every wait in the system has a time limit); at shutdown the
// pool waits a bounded time for them and leaves the rest behind.
class BlockingPool {
public:
    explicit BlockingPool(unsigned threads) {
        state_ = std::make_shared<State>();
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([st = state_] { run(st); });
        }
    }

    bool post(std::move_only_function<void()> job) {
        {
            std::lock_guard lock(state_->m);
            if (state_->stopping) return false;
            state_->jobs.push_back(std::move(job));
        }
        state_->cv.notify_one();
        return true;
    }

    void shutdown(std::chrono::milliseconds drain) {
        {
            std::lock_guard lock(state_->m);
            if (state_->stopping) return;
            state_->stopping = true;
            state_->jobs.clear();
        }
        state_->cv.notify_all();
        std::unique_lock lock(state_->m);
        state_->exited_cv.wait_for(lock, drain, [&] { return state_->exited == threads_.size(); });
        bool all = state_->exited == threads_.size();
        lock.unlock();
        for (auto& t : threads_) {
            // A thread still inside a job would block the join: leave it.
            if (all)
                t.join();
            else
                t.detach();
        }
        threads_.clear();
    }

    ~BlockingPool() { shutdown(std::chrono::milliseconds(0)); }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::condition_variable exited_cv;
        std::deque<std::move_only_function<void()>> jobs;
        bool stopping = false;
        std::size_t exited = 0;
    };

    static void run(std::shared_ptr<State> st) {
        for (;;) {
            std::move_only_function<void()> job;
            {
                std::unique_lock lock(st->m);
                st->cv.wait(lock, [&] { return st->stopping || !st->jobs.empty(); });
                if (st->stopping) break;
                job = std::move(st->jobs.front());
                st->jobs.pop_front();
            }
            try {
                job();
            } catch (...) {
                // Jobs catch their own failures; this is a last line of defence.
                report_panic(std::current_exception(), std::source_location::current());
            }
        }
        std::lock_guard lock(st->m);
        ++st->exited;
        st->exited_cv.notify_all();
    }

    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
};

bool Runtime::Gate::post(const asio::any_io_executor& ex, std::move_only_function<void()> fn) {
    std::lock_guard lock(m_);
    if (!open_) return false;
    asio::post(ex, std::move(fn));
    return true;
}

void Runtime::Gate::close() {
    std::lock_guard lock(m_);
    open_ = false;
}

// One event loop. Its services (sockets, timers, the transfer loop) can be
// shut down apart from being destroyed, which the runtime's teardown needs:
// an object pinned to one loop may still be held by a handler queued on
// another, so every loop drops its queued handlers before any is destroyed.
class Runtime::Context : public asio::io_context {
public:
    Context() : asio::io_context(1) {}
    using asio::execution_context::destroy;
    using asio::execution_context::shutdown;
};

namespace {
// The runtime and loop the calling thread runs, when it is one of a loop's.
thread_local const Runtime* t_runtime = nullptr;
thread_local asio::io_context* t_loop = nullptr;
}  // namespace

Runtime::Runtime(RuntimeOptions options) : options_(options), gate_(std::make_shared<Gate>()) {
    unsigned n = options.workers;
    if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 2u, kDefaultLoops);
    blocking_ = std::make_unique<BlockingPool>(std::max(1u, options.blocking_threads));
    for (unsigned i = 0; i < n; ++i) {
        contexts_.push_back(std::make_unique<Context>());
        work_.emplace_back(contexts_.back()->get_executor());
    }
    for (auto& ctx : contexts_) {
        workers_.emplace_back([this, io = ctx.get()] {
            t_runtime = this;
            t_loop = io;
            for (;;) {
                try {
                    io->run();
                    break;
                } catch (...) {
                    // A handler that throws must not take the loop down.
                    report_panic(std::current_exception(), std::source_location::current());
                }
            }
            t_runtime = nullptr;
            t_loop = nullptr;
        });
    }
    g_current.store(this);
}

Runtime::~Runtime() {
    shutdown();
    Runtime* self = this;
    g_current.compare_exchange_strong(self, nullptr);
    // Every loop's queued handlers and services go first, then the loops.
    for (auto& ctx : contexts_) ctx->shutdown();
    for (auto& ctx : contexts_) ctx->destroy();
}

asio::io_context& Runtime::io() {
    if (t_runtime == this) return *t_loop;
    return *contexts_.front();
}

asio::io_context& Runtime::io(std::size_t index) { return *contexts_.at(index); }

asio::io_context& Runtime::next_io() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

bool Runtime::owns(const asio::execution_context& ctx) const {
    return std::any_of(contexts_.begin(), contexts_.end(), [&](const auto& c) { return c.get() == &ctx; });
}

Runtime* Runtime::current() { return g_current.load(); }

bool Runtime::post_blocking(std::move_only_function<void()> job) { return blocking_->post(std::move(job)); }


void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    gate_->close();
    work_.clear();
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : workers_) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    workers_.clear();
    blocking_->shutdown(options_.blocking_drain);
}

}  // namespace vv::async
