#include "async/event.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/waiters.h"

namespace vv::async {

struct Event::State {
    mutable std::mutex m;
    bool set = false;
    detail::WaitList waiters;
};

Event::Event() : state_(std::make_shared<State>()) {}

// Waiters still queued are not woken: they would resume believing the event
// was set. Their coroutines end with the runtime.
Event::~Event() = default;

void Event::set() {
    std::vector<std::shared_ptr<detail::Waiter>> wake;
    {
        std::lock_guard lock(state_->m);
        if (state_->set) return;
        state_->set = true;
        while (auto w = state_->waiters.pop()) wake.push_back(std::move(w));
    }
    for (auto& w : wake) detail::waiter_post(w, {});
}

bool Event::is_set() const {
    std::lock_guard lock(state_->m);
    return state_->set;
}

Task<void> Event::wait() {
    auto st = state_;
    {
        std::lock_guard lock(st->m);
        if (st->set) co_return;
    }
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto op = asio::async_initiate<const decltype(asio::as_tuple(asio::use_awaitable)),
                                              void(boost::system::error_code)>(
        [st, ex](auto handler) {
            auto w = detail::waiter_make(std::move(handler), ex);
            {
                std::lock_guard lock(st->m);
                if (!st->set) {
                    st->waiters.push(st, st->m, w);
                    return;
                }
            }
            detail::waiter_post(w, {});
        },
        asio::as_tuple(asio::use_awaitable));
    // Named first: see the GCC 12 note in async/task.h.
    std::tuple<boost::system::error_code> done = co_await std::move(op);
    auto ec = std::get<0>(done);
    if (ec) throw boost::system::system_error(ec);
}

}  // namespace vv::async
