#include "async/mutex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/waiters.h"

namespace vv::async {

struct AsyncMutex::State {
    mutable std::mutex m;
    bool locked = false;
    detail::WaitList waiters;

    // Hands the permit to the next waiter, or frees the mutex.
    void release() {
        std::shared_ptr<detail::Waiter> next;
        {
            std::lock_guard lock(m);
            next = waiters.pop();
            if (!next) locked = false;
        }
        if (next) detail::waiter_post(next, {});
    }
};

AsyncMutexGuard::AsyncMutexGuard(std::shared_ptr<void> state) : owner_(std::move(state)) {}

void AsyncMutexGuard::unlock() {
    if (!owner_) return;
    auto st = std::static_pointer_cast<AsyncMutex::State>(std::exchange(owner_, nullptr));
    st->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->m);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return AsyncMutexGuard(state_);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(state_->m);
    return state_->locked;
}

Task<AsyncMutexGuard> AsyncMutex::lock() {
    auto st = state_;
    {
        std::lock_guard lock(st->m);
        if (!st->locked) {
            st->locked = true;
            AsyncMutexGuard guard(st);
            co_return guard;
        }
    }
    // Queued: a grant transfers the permit to us while `locked` stays true.
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto op = asio::async_initiate<const decltype(asio::as_tuple(asio::use_awaitable)),
                                              void(boost::system::error_code)>(
        [st, ex](auto handler) {
            auto w = detail::waiter_make(std::move(handler), ex);
            {
                std::lock_guard lock(st->m);
                if (st->locked) {
                    st->waiters.push(st, st->m, w);
                    return;
                }
                st->locked = true;  // freed meanwhile: take it directly
            }
            detail::waiter_post(w, {});
        },
        asio::as_tuple(asio::use_awaitable));
    // Named first: see the GCC 12 note in async/task.h.
    std::tuple<boost::system::error_code> done = co_await std::move(op);
    auto ec = std::get<0>(done);
    if (ec) throw boost::system::system_error(ec);
    AsyncMutexGuard guard(st);
    co_return guard;
}

}  // namespace vv::async
