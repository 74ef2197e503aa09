#pragma once
// The one-shot stop signal of a background task: the task holds the token,
// its owner the source; the signal is given once and stays given.
#include <memory>
#include <utility>

#include "async/event.h"
#include "async/task.h"

namespace vv::async {

// The stop signal of a background task: a one-shot without a value. The task
// holds the StopToken and ends when stop is requested (or the source is gone).
class StopToken {
public:
    StopToken() = default;
    explicit StopToken(std::shared_ptr<Event> ev) : ev_(std::move(ev)) {}
    Task<void> wait() const {
        auto ev = ev_;
        if (!ev) co_return;
        co_await ev->wait();
    }
    bool stop_requested() const { return !ev_ || ev_->is_set(); }

private:
    std::shared_ptr<Event> ev_;
};

class StopSource {
public:
    StopSource() : ev_(std::make_shared<Event>()) {}
    StopSource(StopSource&&) noexcept = default;
    StopSource& operator=(StopSource&& o) noexcept {
        if (this != &o) {
            request_stop();
            ev_ = std::move(o.ev_);
        }
        return *this;
    }
    // Dropping the source stops the task too: nobody could stop it later.
    ~StopSource() { request_stop(); }
    void request_stop() {
        if (ev_) ev_->set();
    }
    StopToken token() const { return StopToken(ev_); }

private:
    std::shared_ptr<Event> ev_;
};

}  // namespace vv::async
