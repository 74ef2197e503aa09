#pragma once
// A one-shot channel: the sender delivers at most one value; the receiver
// waits for it. When the sender is dropped without sending, the wait ends
// with no value. Both ends are movable and thread-safe.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/event.h"
#include "async/task.h"

namespace vv::async {

namespace detail {
template <class T>
struct OneShotState {
    std::mutex m;
    std::optional<T> value;
    bool sent = false;
    bool taken = false;
    Event ready;
};
}  // namespace detail

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            close();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneShotSender() { close(); }

    // False when a value was already sent (or the sender is empty).
    bool send(T value) {
        if (!st_) return false;
        {
            std::lock_guard lock(st_->m);
            if (st_->sent) return false;
            st_->sent = true;
            st_->value.emplace(std::move(value));
        }
        st_->ready.set();
        st_.reset();
        return true;
    }
    bool valid() const { return st_ != nullptr; }

private:
    void close() {
        if (!st_) return;
        {
            std::lock_guard lock(st_->m);
            st_->sent = true;
        }
        st_->ready.set();
        st_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}

    // The value, or none when the sender was dropped (or it was taken before).
    Task<std::optional<T>> wait() {
        auto st = st_;
        if (!st) co_return std::nullopt;
        co_await st->ready.wait();
        std::lock_guard lock(st->m);
        if (st->taken || !st->value) co_return std::nullopt;
        st->taken = true;
        co_return std::move(st->value);
    }
    // True once the value was sent or the sender dropped.
    bool ready() const { return st_ && st_->ready.is_set(); }

private:
    std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto st = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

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
