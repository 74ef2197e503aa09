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
// little; the waiters are woken by every return.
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

class BodyBudget {
    struct Share {
        std::uint64_t declared = 0;
        std::uint64_t held = 0;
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

    // The share of a body whose head declares `declared` bytes; it holds nothing yet.
    Lease open(std::uint64_t declared);
    std::uint64_t in_use() const;

private:
    // Whether `share` may hold `bytes` more (under the lock).
    bool grantable(const Share& share, std::uint64_t bytes) const;
    bool try_charge(Share& share, std::uint64_t bytes);
    void close(std::list<Share>::iterator share);

    const std::uint64_t total_;
    mutable std::mutex mutex_;
    std::uint64_t used_ = 0;
    // What the shares still need to read to their ends, all of them.
    std::uint64_t outstanding_ = 0;
    std::list<Share> shares_;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting_;
};

}  // namespace vv::helper::detail
