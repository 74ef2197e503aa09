#pragma once
// A value behind a mutex that counts as broken once a holder has left by an
// exception: later users are told (they give up quietly) instead of working on
// a half-updated value.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace vv::service {

template <class T, class Mutex = std::mutex>
class Guarded {
public:
    class Access {
    public:
        Access(Guarded& g, bool exclusive) : g_(&g), exclusive_(exclusive), exceptions_(std::uncaught_exceptions()) {}
        Access(Access&& o) noexcept : g_(o.g_), exclusive_(o.exclusive_), exceptions_(o.exceptions_) { o.g_ = nullptr; }
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;
        Access& operator=(Access&&) = delete;
        ~Access() {
            if (!g_) return;
            if (std::uncaught_exceptions() > exceptions_) g_->broken_ = true;
            if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
                if (exclusive_) g_->m_.unlock();
                else g_->m_.unlock_shared();
            } else {
                g_->m_.unlock();
            }
        }
        T& operator*() const { return g_->value_; }
        T* operator->() const { return &g_->value_; }

    private:
        Guarded* g_;
        bool exclusive_;
        int exceptions_;
    };

    // The exclusive access, or none when the value is broken.
    std::optional<Access> lock() {
        m_.lock();
        if (broken_) {
            m_.unlock();
            return std::nullopt;
        }
        return std::optional<Access>(std::in_place, *this, true);
    }
    // Shared access (reader-writer mutexes only), or none when broken.
    std::optional<Access> lock_shared()
        requires std::is_same_v<Mutex, std::shared_mutex>
    {
        m_.lock_shared();
        if (broken_) {
            m_.unlock_shared();
            return std::nullopt;
        }
        return std::optional<Access>(std::in_place, *this, false);
    }

private:
    Mutex m_;
    T value_{};
    std::atomic<bool> broken_{false};
};

}  // namespace vv::service
