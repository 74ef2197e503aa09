#pragma once
// Background tasks. spawn() starts a coroutine on a strand of its own, on the
// runtime loop of the calling thread (the first loop when called from outside
// the runtime), and returns a TaskHandle through which the task is awaited or
// aborted. A task
// whose body throws is a panic: it is reported through the panic hook (with
// the place it was spawned when the exception carries none) and ends only
// that task; join() then reports it as an error.
//
// StoppableTask is a task with a stop signal: stop() sends the signal and
// waits for the task to end.
#include <memory>
#include <source_location>
#include <string>
#include <type_traits>

#include "async/oneshot.h"
#include "async/task.h"
#include "common/error.h"

namespace vv::async {

class TaskHandle {
public:
    TaskHandle() = default;

    // Waits until the task has ended: success, or an error when it panicked
    // ("task {name} panicked: {message}") or was aborted
    // ("task {name} was cancelled"). A handle without a task joins at once.
    Task<Status> join() const;
    // Asks the task to end at its current wait (terminal cancellation).
    void abort() const;
    bool finished() const;
    bool valid() const { return state_ != nullptr; }
    const std::string& name() const;

    struct State;
    explicit TaskHandle(std::shared_ptr<State> st) : state_(std::move(st)) {}

private:
    std::shared_ptr<State> state_;
};

TaskHandle spawn(std::string name, Task<void> body, std::source_location where = std::source_location::current());

namespace detail {
// Keeps a coroutine lambda (and so its captures) alive while its coroutine runs:
// the closure is a parameter, so it lives in this frame.
template <class F, class... A>
Task<void> call_owned(F fn, A... args) {
    co_await fn(std::move(args)...);
}
}  // namespace detail

// Starts a task from a callable returning Task<void>; the callable is kept
// alive until the task ends, so a lambda's captures stay valid.
template <class F>
    requires std::is_invocable_r_v<Task<void>, F&>
TaskHandle spawn(std::string name, F fn, std::source_location where = std::source_location::current()) {
    return spawn(std::move(name), detail::call_owned(std::move(fn)), where);
}

class StoppableTask {
public:
    StoppableTask() = default;
    StoppableTask(TaskHandle task, StopSource stop) : task_(std::move(task)), stop_(std::move(stop)) {}
    StoppableTask(StoppableTask&&) noexcept = default;
    StoppableTask& operator=(StoppableTask&&) noexcept = default;

    // Sends the stop signal, then waits until the task has ended.
    Task<Status> stop();
    const TaskHandle& handle() const { return task_; }

private:
    TaskHandle task_;
    StopSource stop_;
};

// Starts a task whose body receives the stop token.
template <class Body>
StoppableTask spawn_stoppable(std::string name, Body body, std::source_location where = std::source_location::current()) {
    StopSource source;
    auto task = spawn(std::move(name), detail::call_owned(std::move(body), source.token()), where);
    return StoppableTask(std::move(task), std::move(source));
}

}  // namespace vv::async
