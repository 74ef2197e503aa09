#pragma once
// A set-once event: any number of coroutines wait until it is set; waits that
// start after that complete at once. Setting is thread-safe and idempotent.
// A wait can be cancelled (for example by a time limit or a race with `||`).
#include <memory>

#include "async/task.h"

namespace vv::async {

class Event {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    bool is_set() const;
    Task<void> wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vv::async
