#pragma once
// Time limits on awaited work: with_timeout races the operation against a
// timer; when the timer wins the operation is cancelled at its current wait
// and the result is the error "{what} timed out after {n} ms".
//
// Includes Asio's awaitable operators: include it from .cpp files only.
#include <chrono>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "async/task.h"
#include "async/timer.h"
#include "common/error.h"

namespace vv::async {

inline Error timeout_error(const std::string& what, std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return Error(fmt::format("{} timed out after {} ms", what, ms));
}

template <class T>
Task<Result<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit, std::string what) {
    using namespace boost::asio::experimental::awaitable_operators;
    if constexpr (std::is_void_v<T>) {
        auto r = co_await (std::move(op) || sleep_for(limit));
        if (r.index() == 0) co_return Status{};
        co_return std::unexpected(timeout_error(what, limit));
    } else {
        auto r = co_await (std::move(op) || sleep_for(limit));
        if (r.index() == 0) co_return Result<T>(std::move(std::get<0>(r)));
        co_return std::unexpected(timeout_error(what, limit));
    }
}

// The same for operations that already return a Result: the two layers are
// joined into one.
template <class T>
Task<Result<T>> with_timeout(Task<Result<T>> op, std::chrono::steady_clock::duration limit, std::string what) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = co_await (std::move(op) || sleep_for(limit));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::unexpected(timeout_error(what, limit));
}

}  // namespace vv::async
