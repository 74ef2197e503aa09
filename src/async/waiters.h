#pragma once
// Internal to src/async: a queue of suspended coroutines waiting for an event
// or a lock. Each waiter remembers its completion handler, the executor it
// resumes on (the strand of its task) and its cancellation slot. A waiter is
// completed exactly once: granted by the owner of the queue, or aborted when
// its coroutine is cancelled while still queued.
#include <list>
#include <memory>
#include <mutex>

#include <functional>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "async/runtime.h"

namespace vv::async::detail {

// The type-erased completion. (Not asio::any_completion_handler: in Boost 1.81
// it interposes a cancellation state of its own that outlives nothing.)
using WaitHandler = std::move_only_function<void(boost::system::error_code)>;

struct Waiter {
    WaitHandler handler;  // touched only on `ex`
    asio::cancellation_slot slot;
    asio::any_io_executor ex;  // the strand of the waiting coroutine
    bool queued = false;  // guarded by the owner's mutex
    std::list<std::shared_ptr<Waiter>>::iterator pos;
};

// Runs on the waiter's executor: clears the cancellation hook, then resumes.
inline void waiter_finish(const std::shared_ptr<Waiter>& w, boost::system::error_code ec) {
    if (!w->handler) return;
    WaitHandler h = std::move(w->handler);
    w->handler = nullptr;
    if (w->slot.is_connected()) w->slot.clear();
    h(ec);
}

// Never runs the waiter inline: resuming a coroutine from inside another
// one's call (an unlock, a set) would nest their frames.
inline void waiter_post(const std::shared_ptr<Waiter>& w, boost::system::error_code ec) {
    asio::post(w->ex, [w, ec] { waiter_finish(w, ec); });
}

inline std::shared_ptr<Waiter> waiter_make(WaitHandler h, asio::cancellation_slot slot, asio::any_io_executor ex) {
    auto w = std::make_shared<Waiter>();
    w->ex = std::move(ex);
    w->slot = slot;
    w->handler = std::move(h);
    return w;
}

// `ex` is the executor of the awaiting coroutine (co_await this_coro::executor).
template <class Handler>
std::shared_ptr<Waiter> waiter_make(Handler handler, asio::any_io_executor ex) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    return waiter_make(WaitHandler([h = std::move(handler)](boost::system::error_code ec) mutable { std::move(h)(ec); }),
                       slot, std::move(ex));
}

// A list of waiters guarded by the owner's mutex `m`. On cancellation a
// still-queued waiter is removed and aborted; one already granted is left to
// resume normally.
class WaitList {
public:
    // With `m` held. `owner` keeps the structure holding `m` and this list
    // alive for as long as the cancellation hook is installed.
    void push(std::shared_ptr<void> owner, std::mutex& m, const std::shared_ptr<Waiter>& w) {
        w->pos = list_.insert(list_.end(), w);
        w->queued = true;
        if (w->slot.is_connected()) {
            std::weak_ptr<Waiter> weak = w;
            w->slot.assign([owner = std::move(owner), this, &m, weak](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                auto w = weak.lock();
                if (!w) return;
                {
                    std::lock_guard lock(m);
                    if (!w->queued) return;
                    w->queued = false;
                    list_.erase(w->pos);
                }
                waiter_post(w, asio::error::operation_aborted);
            });
        }
    }
    // With `m` held: takes the first waiter out, or null.
    std::shared_ptr<Waiter> pop() {
        if (list_.empty()) return nullptr;
        auto w = list_.front();
        list_.pop_front();
        w->queued = false;
        return w;
    }
    bool empty() const { return list_.empty(); }

private:
    std::list<std::shared_ptr<Waiter>> list_;
};

}  // namespace vv::async::detail
