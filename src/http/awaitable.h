#pragma once
// Awaiting an exchange's steps from Asio coroutines. The network thread wakes
// the coroutine through its executor, so no runtime thread ever blocks on the
// network. Cancelling the awaiting operation (a parallel group's timer, a
// cancelled task) abandons the exchange.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "http/client.h"

namespace vv::http {

namespace detail {

// A completion that arrives after the runtime has shut down cannot be run, and
// destroying it would run destructors against a destroyed io_context; it is
// kept (reachable) until the process ends.
void keep_until_exit(std::shared_ptr<void> completion);

template <class T, class Poll>
boost::asio::awaitable<HttpResult<T>> await_step(Exchange& ex, Poll poll) {
    namespace asio = boost::asio;
    // A step whose value is already there (a chunk the network thread queued
    // while the previous one was being written) is taken at once: no handler
    // goes through the runtime's queue, so no thread is woken for it. Every
    // kImmediateSteps-th such step still goes through the queue, so that a
    // stream that never has to wait lets the other work of its strand (its
    // task's cancellation, a time limit's handler) run in between.
    constexpr unsigned kImmediateSteps = 16;
    thread_local unsigned immediate = 0;
    if (++immediate % kImmediateSteps != 0)
        if (auto ready = poll(std::function<void()>())) co_return std::move(*ready);
    auto cancel = ex.cancel_handle();
    while (true) {
        std::optional<HttpResult<T>> ready;
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [&](auto handler) {
                using H = decltype(handler);
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel(); });
                struct Pending {
                    std::optional<H> h;
                    std::atomic<bool> fired{false};
                };
                auto pending = std::make_shared<Pending>();
                pending->h.emplace(std::move(handler));
                async::Runtime* rt = async::Runtime::current();
                auto fire = [pending, gate = rt ? rt->gate() : nullptr] {
                    if (pending->fired.exchange(true)) return;
                    auto exec = asio::get_associated_executor(*pending->h);
                    if (!gate) {
                        H h = std::move(*pending->h);
                        pending->h.reset();
                        asio::post(exec, std::move(h));
                        return;
                    }
                    auto run = [pending] {
                        H h = std::move(*pending->h);
                        pending->h.reset();
                        std::move(h)();
                    };
                    if (!gate->post(exec, std::move(run))) keep_until_exit(pending);
                };
                ready = poll(fire);
                if (ready) fire();
            },
            asio::use_awaitable);
        if (ready) co_return std::move(*ready);
    }
}

}  // namespace detail

// The response head.
inline boost::asio::awaitable<HttpResult<ResponseHead>> async_head(Exchange& ex) {
    return detail::await_step<ResponseHead>(ex, [&ex](std::function<void()> w) { return ex.poll_head(std::move(w)); });
}

// The next body chunk; an empty optional marks the end of the body.
inline boost::asio::awaitable<HttpResult<std::optional<std::string>>> async_chunk(Exchange& ex) {
    return detail::await_step<std::optional<std::string>>(
        ex, [&ex](std::function<void()> w) { return ex.poll_chunk(std::move(w)); });
}

// The whole body, at most `limit` bytes (BodyTooLarge beyond).
inline boost::asio::awaitable<HttpResult<std::string>> async_body(Exchange& ex, std::size_t limit) {
    std::string body;
    while (true) {
        auto chunk = co_await async_chunk(ex);
        if (!chunk) co_return std::unexpected(chunk.error());
        if (!*chunk) co_return body;
        if (body.size() + (*chunk)->size() > limit) {
            ex.cancel();
            co_return std::unexpected(Failure{FailureKind::BodyTooLarge, Error("response body too large")});
        }
        body += **chunk;
    }
}

}  // namespace vv::http
