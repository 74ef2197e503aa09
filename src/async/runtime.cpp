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

Runtime::Runtime(RuntimeOptions options)
    : work_(io_.get_executor()), options_(options), gate_(std::make_shared<Gate>()) {
    unsigned n = options.workers;
    if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
    blocking_ = std::make_unique<BlockingPool>(std::max(1u, options.blocking_threads));
    for (unsigned i = 0; i < n; ++i) {
        workers_.emplace_back([this] {
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (...) {
                    // A handler that throws must not take the worker down.
                    report_panic(std::current_exception(), std::source_location::current());
                }
            }
        });
    }
    g_current.store(this);
}

Runtime::~Runtime() {
    shutdown();
    Runtime* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

Runtime* Runtime::current() { return g_current.load(); }

bool Runtime::post_blocking(std::move_only_function<void()> job) { return blocking_->post(std::move(job)); }


void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    gate_->close();
    work_.reset();
    io_.stop();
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
