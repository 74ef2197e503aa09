#pragma once
// Awaiting an exchange's steps from Asio coroutines. The transfer runs on the
// runtime's event loop (http/loop.h); when its next step is there, the loop
// resumes the coroutine on the coroutine's own executor at once, on the same
// thread (asio::dispatch: inline when that executor is free to run there,
// else queued to it), so no thread is woken and no runtime thread ever blocks
// on the network. Cancelling the awaiting operation (a parallel group's
// timer, a cancelled task) abandons the exchange.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/client.h"

namespace vv::http {

namespace detail {

template <class T, class Poll>
boost::asio::awaitable<HttpResult<T>> await_step(Exchange& ex, Poll poll) {
    namespace asio = boost::asio;
    // A step whose value is already there (a chunk the loop handed over while
    // the previous one was being written) is taken at once: no handler goes
    // through the runtime's queue. Every kImmediateSteps-th such step still
    // goes through the queue, so that a stream that never has to wait lets
    // the other work of its strand (its task's cancellation, a time limit's
    // handler) run in between.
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
                auto resume_on = asio::get_associated_executor(handler);
                auto held = std::make_shared<std::optional<H>>(std::move(handler));
                auto resume = [held] {
                    H h = std::move(**held);
                    held->reset();
                    std::move(h)();
                };
                // The loop's wake resumes the coroutine at once, on the loop's
                // thread, when its executor may run there (no handler goes
                // through the runtime's queue); a step already there is
                // completed through the queue, never inside its own start.
                auto wake = [resume, resume_on] { asio::dispatch(resume_on, resume); };
                ready = poll(wake);
                if (ready) asio::defer(resume_on, resume);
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
