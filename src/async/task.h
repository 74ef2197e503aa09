#pragma once
// The one coroutine type of the system. Interfaces that are asynchronous name
// Task<T>; this header pulls in only Asio's awaitable, not its I/O machinery,
// so it is cheap to include from interface headers.
//
// Coroutines take their arguments by value: a Task may outlive the caller's
// frame, so references into it are not safe.
//
// GCC 12 PITFALL (measured here): a temporary of aggregate type - a lambda
// with captures, or a brace-initialised struct - that appears inside a
// co_await expression is destroyed twice. A captured shared_ptr then loses a
// reference; ASan reports a double free or use after free. So never write
//     co_await run_blocking([path] { ... });        // captures destroyed twice
//     co_await op(Request{.name = n});               // members destroyed twice
// but name the temporary (or the awaitable) first:
//     auto job = [path] { ... };
//     auto r = co_await run_blocking(std::move(job));
// Lambdas capturing nothing or only references/raw pointers, class types
// with constructors, and plain values are not affected; neither are calls
// outside co_await (spawn(name, [x]() -> Task<void> {...}) is fine).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vv::async {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace vv::async
