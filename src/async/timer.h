#pragma once
// Sleeping inside a coroutine. The wait is cancellable like any other.
#include <chrono>

#include "async/task.h"

namespace vv::async {

Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace vv::async
