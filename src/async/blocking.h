#pragma once
// run_blocking(fn): runs fn on the runtime's blocking pool and resumes the
// awaiting coroutine on its own strand with fn's result. The outer Result
// reports a failed job: fn threw (a panic, also reported through the panic
// hook) or the wait was cancelled; fn's own result is passed through inside.
// A cancelled wait resumes at once; the job still runs to its end and its
// result is dropped.
//
// fn is taken by value and moved to the pool thread: capture by value.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <type_traits>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/panic.h"
#include "async/task.h"
#include "common/error.h"

namespace vv::async {

namespace detail {
// Queues the job and completes the handler once: with success after the job
// ran, or with operation_aborted when cancelled or when the pool is shut down.
// `ex` is the executor of the awaiting coroutine.
void blocking_submit(std::move_only_function<void()> job, std::move_only_function<void(boost::system::error_code)> handler,
                     boost::asio::cancellation_slot slot, boost::asio::any_io_executor ex);

template <class R>
struct BlockingCell {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
};
}  // namespace detail

// Texts of a failed blocking job (joined by callers into their own message).
inline constexpr const char* kBlockingCancelled = "blocking task was cancelled";

template <class F>
Task<Result<std::invoke_result_t<F&>>> run_blocking(F fn, std::source_location where = std::source_location::current()) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    auto cell = std::make_shared<detail::BlockingCell<R>>();
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto op = asio::async_initiate<const decltype(asio::as_tuple(asio::use_awaitable)),
                                              void(boost::system::error_code)>(
        [cell, where, ex, fn = std::move(fn)](auto handler) mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            detail::blocking_submit(
                [cell, where, fn = std::move(fn)]() mutable {
                    try {
                        if constexpr (std::is_void_v<R>) {
                            fn();
                            cell->value = true;
                        } else {
                            cell->value.emplace(fn());
                        }
                    } catch (...) {
                        cell->error = std::current_exception();
                        report_panic(cell->error, where);
                    }
                },
                [h = std::move(handler)](boost::system::error_code ec) mutable { std::move(h)(ec); }, slot, ex);
        },
        asio::as_tuple(asio::use_awaitable));
    // Named first: see the GCC 12 note in async/task.h.
    std::tuple<boost::system::error_code> done = co_await std::move(op);
    auto ec = std::get<0>(done);
    if (ec) co_return std::unexpected(Error(kBlockingCancelled));
    if (cell->error) co_return std::unexpected(Error("blocking task panicked: " + panic_message(cell->error)));
    if constexpr (std::is_void_v<R>) {
        co_return Result<R>{};
    } else {
        co_return Result<R>(std::move(*cell->value));
    }
}

}  // namespace vv::async
