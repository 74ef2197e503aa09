// Transfers on the runtime's loops: a request runs on the loop of the task
// that sends it. Shown by holding every other loop's thread while it runs:
// a transfer (or its cancellation) on any other loop could not make progress.
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.h"
#include "http/awaitable.h"
#include "http/client.h"
#include "proxy/fake_relay.h"
#include "testlib/loops_held.h"

namespace vv::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Client test_client() {
    ClientConfig c;
    c.user_agent = "vv-loop-test";
    auto r = Client::build(std::move(c));
    EXPECT_TRUE(r) << r.error().chain_text();
    return *r;
}

TEST(TransferLoops, ARequestRunsOnTheLoopOfItsTask) {
    async::Runtime rt{async::RuntimeOptions{.workers = 3, .blocking_threads = 1}};
    proxy::testing::FakeRelay relay([](proxy::testing::Conn& conn, const proxy::testing::SeenRequest&) {
        conn.stream_head();
        for (int i = 0; i < 20; ++i) conn.chunk("data: " + std::to_string(i) + "\n\n");
    });
    Client client = test_client();
    for (std::size_t i = 0; i < rt.loops(); ++i) {
        testlib::OtherLoopsHeld held(rt, &rt.io(i));
        auto fetch = [](Client client, std::string url) -> asio::awaitable<HttpResult<std::string>> {
            Exchange ex = client.send(Request("GET", url));
            auto head = co_await async_head(ex);
            if (!head) co_return std::unexpected(head.error());
            co_return co_await async_body(ex, 1 << 20);
        };
        auto fut = asio::co_spawn(rt.make_strand(rt.io(i)), fetch(client, relay.base_url("/stream")), asio::use_future);
        ASSERT_EQ(fut.wait_for(20s), std::future_status::ready) << "loop " << i << ": the transfer waits for another loop";
        auto body = fut.get();
        ASSERT_TRUE(body) << body.error().error.chain_text();
        EXPECT_TRUE(body->starts_with("data: 0\n\n") && body->ends_with("data: 19\n\n")) << *body;
    }
}

// A consumer that leaves mid-stream: the relay sees its connection closed
// while every other loop is held, so the cancellation ran on the consumer's.
TEST(TransferLoops, AConsumerThatLeavesEndsItsTransferOnItsOwnLoop) {
    async::Runtime rt{async::RuntimeOptions{.workers = 3, .blocking_threads = 1}};
    std::promise<bool> closed;
    proxy::testing::FakeRelay relay([&](proxy::testing::Conn& conn, const proxy::testing::SeenRequest&) {
        conn.stream_head();
        conn.chunk("data: first\n\n");
        closed.set_value(conn.wait_closed());
    });
    Client client = test_client();
    const std::size_t last = rt.loops() - 1;
    testlib::OtherLoopsHeld held(rt, &rt.io(last));
    auto leave = [](Client client, std::string url) -> asio::awaitable<bool> {
        Exchange ex = client.send(Request("GET", url));
        auto head = co_await async_head(ex);
        if (!head) co_return false;
        auto chunk = co_await async_chunk(ex);
        co_return chunk && *chunk;  // the exchange goes here, mid-stream
    };
    auto fut = asio::co_spawn(rt.make_strand(rt.io(last)), leave(client, relay.base_url("/stream")), asio::use_future);
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(fut.get());
    auto seen = closed.get_future();
    ASSERT_EQ(seen.wait_for(30s), std::future_status::ready) << "the transfer was not ended";
    EXPECT_TRUE(seen.get()) << "the relay's connection stayed open";
}

}  // namespace
}  // namespace vv::http
