#include "helper/body_budget.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vv::helper::detail {

namespace asio = boost::asio;

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        release();
        budget_ = std::exchange(o.budget_, nullptr);
        share_ = o.share_;
    }
    return *this;
}

void BodyBudget::Lease::release() {
    if (budget_) budget_->close(share_);
    budget_ = nullptr;
}

std::uint64_t BodyBudget::Lease::held() const {
    if (!budget_) return 0;
    std::lock_guard lock(budget_->mutex_);
    return share_->held;
}

bool BodyBudget::Lease::charge_now(std::uint64_t bytes) {
    if (!budget_) return false;
    std::lock_guard lock(budget_->mutex_);
    return budget_->try_charge(*share_, bytes);
}

namespace {
// How often a body waiting for room looks again for a holder that stalled
// (one that still kept up a moment ago may have stopped since).
constexpr std::chrono::milliseconds kStalledRecheck{100};
}  // namespace

asio::awaitable<bool> BodyBudget::Lease::charge(std::uint64_t bytes, std::chrono::milliseconds wait) {
    if (!budget_) co_return false;
    BodyBudget& b = *budget_;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::shared_ptr<asio::steady_timer> timer;
        std::shared_ptr<BodyHolder> stalled;
        {
            std::lock_guard lock(b.mutex_);
            if (b.try_charge(*share_, bytes)) co_return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) co_return false;
            stalled = b.stalled_holder(*share_);
            // Registered under the lock that refused: a return after this wakes it.
            timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                         std::min(deadline, now + kStalledRecheck));
            b.waiting_.push_back(timer);
        }
        if (stalled) stalled->shed();
        (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        std::lock_guard lock(b.mutex_);
        std::erase(b.waiting_, timer);
    }
}

std::shared_ptr<BodyHolder> BodyBudget::stalled_holder(const Share& share) const {
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<BodyHolder> found;
    std::uint64_t most = 0;
    for (const Share& s : shares_) {
        if (&s == &share || s.held <= most || s.held >= s.declared) continue;  // a body read whole is being served
        auto holder = s.holder.lock();
        if (!holder || !holder->stalled(now)) continue;
        found = std::move(holder);
        most = s.held;
    }
    return found;
}

BodyBudget::Lease BodyBudget::open(std::uint64_t declared, std::weak_ptr<BodyHolder> holder) {
    std::lock_guard lock(mutex_);
    shares_.push_back(Share{declared, 0, std::move(holder)});
    outstanding_ += declared;
    return Lease(this, std::prev(shares_.end()));
}

std::uint64_t BodyBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

bool BodyBudget::grantable(const Share& share, std::uint64_t bytes) const {
    if (bytes > total_ - used_) return false;
    const std::uint64_t free_after = total_ - used_ - bytes;
    // Room for every body to its end at once: nothing to weigh.
    if (free_after >= outstanding_ - std::min(bytes, outstanding_)) return true;
    // Otherwise the bodies holding bytes must still be able to finish one by
    // one, the one that needs least first, each giving back what it held.
    struct Need {
        std::uint64_t need, held;
    };
    std::vector<Need> holders;
    for (const Share& s : shares_) {
        const bool self = &s == &share;
        const std::uint64_t held = s.held + (self ? bytes : 0);
        if (held == 0) continue;
        holders.push_back({s.declared - std::min(held, s.declared), held});
    }
    std::sort(holders.begin(), holders.end(), [](const Need& a, const Need& b) { return a.need < b.need; });
    std::uint64_t free = free_after;
    for (const Need& h : holders) {
        if (h.need > free) return false;
        free += h.held;
    }
    return true;
}

bool BodyBudget::try_charge(Share& share, std::uint64_t bytes) {
    if (!grantable(share, bytes)) return false;
    used_ += bytes;
    const std::uint64_t counted = std::min(bytes, share.declared - std::min(share.held, share.declared));
    outstanding_ -= counted;
    share.held += bytes;
    return true;
}

void BodyBudget::close(std::list<Share>::iterator share) {
    std::vector<std::shared_ptr<asio::steady_timer>> wake;
    {
        std::lock_guard lock(mutex_);
        used_ -= std::min(share->held, used_);
        outstanding_ -= share->declared - std::min(share->held, share->declared);
        shares_.erase(share);
        wake = waiting_;
    }
    // Each waiter's timer is cancelled on its own executor (its connection's strand).
    for (auto& t : wake) asio::post(t->get_executor(), [t] { t->cancel(); });
}

}  // namespace vv::helper::detail
