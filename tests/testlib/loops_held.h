#pragma once
// Holds the thread of every runtime loop but one: each held loop runs a
// handler that waits until the holder is destroyed. Work that must run on
// the free loop still makes progress; work queued to a held loop waits, so a
// test that completes while the others are held shows where its work ran.
#include <future>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "async/runtime.h"

namespace vv::testlib {

class OtherLoopsHeld {
public:
    OtherLoopsHeld(async::Runtime& rt, const boost::asio::io_context* free) {
        auto release = release_.get_future().share();
        entered_.reserve(rt.loops());
        for (std::size_t i = 0; i < rt.loops(); ++i) {
            if (&rt.io(i) == free) continue;
            auto* in = &entered_.emplace_back();
            boost::asio::post(rt.io(i), [release, in] {
                in->set_value();
                release.wait();
            });
        }
        for (auto& in : entered_) in.get_future().wait();
    }
    ~OtherLoopsHeld() { release_.set_value(); }
    OtherLoopsHeld(const OtherLoopsHeld&) = delete;
    OtherLoopsHeld& operator=(const OtherLoopsHeld&) = delete;

private:
    std::promise<void> release_;
    std::vector<std::promise<void>> entered_;
};

}  // namespace vv::testlib
