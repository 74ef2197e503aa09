#include "async/spawn.h"

#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "async/panic.h"
#include "async/runtime.h"

namespace vv::async {

struct TaskHandle::State {
    std::string name;
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal cancel;  // emitted on the strand only
    Event done;
    std::mutex m;
    std::optional<Error> failure;
    bool aborted = false;

    State(std::string n, asio::strand<asio::io_context::executor_type> s) : name(std::move(n)), strand(std::move(s)) {}
};

namespace {
const std::string kNoName;

// An aborted task ends with operation_aborted. A task that was waiting on
// two operations at once (`a || b`, `a && b`) ends with both of them aborted,
// which the operators report as multiple_exceptions holding the first: that
// is the same cancellation, not a fault of the task.
bool is_cancellation(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (const asio::multiple_exceptions& many) {
        return many.first_exception() && is_cancellation(many.first_exception());
    } catch (...) {
        return false;
    }
}
}  // namespace

TaskHandle spawn(std::string name, Task<void> body, std::source_location where) {
    Runtime* rt = Runtime::current();
    if (!rt) panic("spawn without a runtime", where);
    auto st = std::make_shared<TaskHandle::State>(std::move(name), rt->make_strand());
    asio::co_spawn(st->strand, std::move(body),
                   asio::bind_cancellation_slot(st->cancel.slot(), [st, where](std::exception_ptr e) {
                       if (e) {
                           std::lock_guard lock(st->m);
                           if (st->aborted && is_cancellation(e)) {
                               st->failure = Error(fmt::format("task {} was cancelled", st->name));
                           } else {
                               report_panic(e, where);
                               st->failure = Error(fmt::format("task {} panicked: {}", st->name, panic_message(e)));
                           }
                       }
                       st->done.set();
                   }));
    return TaskHandle(st);
}

Task<Status> TaskHandle::join() const {
    auto st = state_;
    if (!st) co_return Status{};
    co_await st->done.wait();
    std::lock_guard lock(st->m);
    if (st->failure) co_return std::unexpected(*st->failure);
    co_return Status{};
}

void TaskHandle::abort() const {
    auto st = state_;
    if (!st) return;
    {
        std::lock_guard lock(st->m);
        st->aborted = true;
    }
    asio::post(st->strand, [st] { st->cancel.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::finished() const { return !state_ || state_->done.is_set(); }

const std::string& TaskHandle::name() const { return state_ ? state_->name : kNoName; }

Task<Status> StoppableTask::stop() {
    stop_.request_stop();
    co_return co_await task_.join();
}

}  // namespace vv::async
