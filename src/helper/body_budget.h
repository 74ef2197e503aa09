#pragma once
// The bytes of the request bodies being read and served at once, under one
// budget, so that a few large requests from any local program cannot take
// the machine's memory. A body is charged as its bytes arrive, never for the
// length its head declares: a declaration alone holds nothing, so sockets
// that declare large bodies and send them slowly keep no one else out.
//
// A charge is granted only when the bodies holding bytes can still all be
// read to their ends in some order (each, once read, gives its bytes back
// when it has been served): two large bodies that each took half of what is
// left never wait for each other. A body that finds no such room waits a
// little; the waiters are woken by every return. While it waits, a body that
// holds bytes and has fallen behind the progress rate over the last moments
// (whatever it sent before) is shed by its reader, so bodies that send almost
// all of themselves and then trickle cannot keep the room.
//
// Included only by the server's own .cpp files (it brings in Asio).
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vv::helper::detail {

// The reader of a body, as the budget sees it.
class BodyHolder {
public:
    virtual ~BodyHolder() = default;
    // Whether its body has fallen behind the progress rate of late.
    virtual bool stalled(std::chrono::steady_clock::time_point now) const = 0;
    // Ends its reading (answered 408); its share is given back when it goes.
    virtual void shed() = 0;
};

class BodyBudget {
    struct Share {
        std::uint64_t declared = 0;
        std::uint64_t held = 0;
        std::weak_ptr<BodyHolder> holder;
    };

public:
    explicit BodyBudget(std::uint64_t total) : total_(total) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // One body's share: the bytes it holds, given back when the share goes.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), share_(o.share_) {}
        Lease& operator=(Lease&& o) noexcept;
        ~Lease() { release(); }

        // Charges `bytes` more of the body, waiting up to `wait` for room;
        // false when there is none by then (the share keeps what it held).
        boost::asio::awaitable<bool> charge(std::uint64_t bytes, std::chrono::milliseconds wait);
        // Charges `bytes` more when there is room now; false otherwise.
        bool charge_now(std::uint64_t bytes);
        std::uint64_t held() const;

    private:
        friend class BodyBudget;
        Lease(BodyBudget* budget, std::list<Share>::iterator share) : budget_(budget), share_(share) {}
        void release();
        BodyBudget* budget_ = nullptr;
        std::list<Share>::iterator share_;
    };

    // The share of a body whose head declares `declared` bytes, read by
    // `holder` (none: never shed); it holds nothing yet.
    Lease open(std::uint64_t declared, std::weak_ptr<BodyHolder> holder = {});
    std::uint64_t in_use() const;

private:
    // Whether `share` may hold `bytes` more (under the lock).
    bool grantable(const Share& share, std::uint64_t bytes) const;
    bool try_charge(Share& share, std::uint64_t bytes);
    void close(std::list<Share>::iterator share);
    // Asks the stalled holder of the most bytes other than `share`'s to give
    // way (under the lock: the holder is told after it is let go).
    std::shared_ptr<BodyHolder> stalled_holder(const Share& share) const;

    const std::uint64_t total_;
    mutable std::mutex mutex_;
    std::uint64_t used_ = 0;
    // What the shares still need to read to their ends, all of them.
    std::uint64_t outstanding_ = 0;
    std::list<Share> shares_;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting_;
};

}  // namespace vv::helper::detail
