#pragma once
// An asynchronous mutex with one permit (Asio has none). lock() suspends the
// coroutine until the mutex is free, in the order the waiters came; the guard
// unlocks when destroyed, handing the mutex straight to the next waiter. A
// waiting lock() can be cancelled and then takes nothing. The guard may be
// held across waits; that is the point of an asynchronous mutex.
#include <memory>
#include <optional>
#include <utility>

#include "async/task.h"

namespace vv::async {

class AsyncMutex;

class AsyncMutexGuard {
public:
    AsyncMutexGuard() = default;
    AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept {
        if (this != &o) {
            unlock();
            owner_ = std::exchange(o.owner_, nullptr);
        }
        return *this;
    }
    ~AsyncMutexGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return owner_ != nullptr; }

private:
    friend class AsyncMutex;
    struct Owner;
    explicit AsyncMutexGuard(std::shared_ptr<void> state);
    std::shared_ptr<void> owner_;
};

class AsyncMutex {
public:
    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<AsyncMutexGuard> lock();
    // The guard when the mutex is free now, else none.
    std::optional<AsyncMutexGuard> try_lock();
    bool is_locked() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A value that is only reached through an AsyncMutex.
template <class T>
class AsyncMutexed {
public:
    class Locked {
    public:
        Locked(AsyncMutexGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        AsyncMutexGuard guard_;
        T* value_;
    };

    AsyncMutexed() = default;
    explicit AsyncMutexed(T value) : value_(std::move(value)) {}

    Task<Locked> lock() {
        auto guard = co_await mutex_.lock();
        co_return Locked(std::move(guard), &value_);
    }
    std::optional<Locked> try_lock() {
        auto guard = mutex_.try_lock();
        if (!guard) return std::nullopt;
        return Locked(std::move(*guard), &value_);
    }
    bool is_locked() const { return mutex_.is_locked(); }

private:
    AsyncMutex mutex_;
    T value_{};
};

}  // namespace vv::async
