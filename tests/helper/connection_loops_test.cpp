// The helper on the runtime's loops: each accepted connection goes to one
// loop, and the upstream transfer it starts runs there too. A relaying proxy
// (a real HTTP client against a fake relay that streams until its
// connection is closed) shows where the work runs: with every other loop's
// thread held, a client that leaves still ends its upstream transfer.
#include "server_fixture.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "async/runtime.h"
#include "http/awaitable.h"
#include "http/client.h"
#include "proxy/fake_relay.h"
#include "testlib/loops_held.h"

namespace vv::helper::testing {
namespace {

// Forwards each request to the relay with the HTTP client and passes the
// stream on; records the loop each request ran on, by the request's "model".
class RelayingProxy final : public testlib::AbsentProxy {
public:
    explicit RelayingProxy(std::string url) : url_(std::move(url)), client_(build_client()) {}

    std::future<asio::io_context*> loop_of(const std::string& model) {
        std::lock_guard lock(m_);
        return loops_[model].get_future();
    }

    asio::awaitable<Status> forward_responses(const ProxyRequest& r, AnswerSink& sink) override {
        {
            std::lock_guard lock(m_);
            loops_[Json::parse(r.body.view()).value("model", "")].set_value(&async::Runtime::current()->io());
        }
        http::Exchange ex = client_.send(http::Request("GET", url_));
        auto head = co_await http::async_head(ex);
        if (!head) co_return fail(head.error().error);
        if (auto s = co_await sink.head(UpstreamHead(200, "text/event-stream", true, false)); !s) co_return s;
        for (;;) {
            auto chunk = co_await http::async_chunk(ex);
            if (!chunk || !*chunk) co_return co_await sink.end(std::nullopt);
            if (auto s = co_await sink.chunk(**chunk); !s) co_return s;  // the client has left
        }
    }

private:
    static http::Client build_client() {
        http::ClientConfig c;
        c.user_agent = "vv-loops-test";
        return *http::Client::build(std::move(c));
    }

    std::string url_;
    http::Client client_;
    std::mutex m_;
    std::map<std::string, std::promise<asio::io_context*>> loops_;
};

// A relay that streams to every request until its connection is closed,
// and tells how many of its streams have ended so.
class EndlessRelay {
public:
    EndlessRelay()
        : relay_([this](proxy::testing::Conn& conn, const proxy::testing::SeenRequest&) {
              conn.stream_head();
              const std::string event = "data: " + std::string(200, 'e') + "\n\n";
              while (conn.chunk(event)) {
              }
              std::lock_guard lock(m_);
              ++ended_;
              cv_.notify_all();
          }) {}
    std::string url() const { return relay_.base_url("/stream"); }
    // Waits (20 s at most) until `count` streams have ended.
    bool wait_ended(int count) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 20s, [&] { return ended_ >= count; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int ended_ = 0;
    proxy::testing::FakeRelay relay_;
};

class ConnectionLoops : public ::testing::Test {
protected:
    void SetUp() override {
        proxy_ = std::make_shared<RelayingProxy>(relay_.url());
        HelperContext ctx;
        ctx.services.proxy = proxy_;
        ctx = testlib::with_absent_services(std::move(ctx));
        ServeOptions opts;
        opts.port = 0;
        opts.executor = rt_->io(0).get_executor();
        auto start = [&]() -> asio::awaitable<Result<std::shared_ptr<HelperServer>>> {
            co_return co_await helper_server_start(std::move(ctx), opts);
        };
        auto result = asio::co_spawn(rt_->make_strand(rt_->io(0)), start(), asio::use_future).get();
        ASSERT_TRUE(result) << result.error().chain_text();
        server_ = *result;
    }

    // Opens a stream through the helper and waits until its first bytes came.
    std::unique_ptr<RawClient> open_stream(const std::string& model) {
        auto c = std::make_unique<RawClient>(server_->port());
        std::string body = R"({"model":")" + model + R"(","stream":true})";
        c->send("POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
        char buf[512];
        pollfd p{c->fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 20000), 1) << model << ": nothing came";
        EXPECT_GT(::recv(c->fd(), buf, sizeof buf, 0), 0) << model;
        return c;
    }

    testlib::ScopedHome home_;
    EndlessRelay relay_;
    std::optional<async::Runtime> rt_{std::in_place, async::RuntimeOptions{.workers = 3, .blocking_threads = 2}};
    std::shared_ptr<RelayingProxy> proxy_;
    std::shared_ptr<HelperServer> server_;
};

// One client per loop (they are handed out in turn): each leaves mid-stream
// while every other loop is held, and its upstream transfer still ends.
TEST_F(ConnectionLoops, AClientThatLeavesEndsItsUpstreamOnItsOwnLoop) {
    std::set<asio::io_context*> seen;
    for (std::size_t i = 0; i < rt_->loops(); ++i) {
        const std::string model = "m" + std::to_string(i);
        auto loop = proxy_->loop_of(model);
        auto client = open_stream(model);
        ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
        asio::io_context* own = loop.get();
        seen.insert(own);
        testlib::OtherLoopsHeld held(*rt_, own);
        client.reset();  // the client leaves
        EXPECT_TRUE(relay_.wait_ended(static_cast<int>(i) + 1)) << model << ": the upstream stream went on";
    }
    EXPECT_EQ(seen.size(), rt_->loops()) << "the connections did not go to every loop";
    server_->stop();
    asio::co_spawn(rt_->make_strand(rt_->io(0)), server_->stopped(), asio::use_future).get();
}

// The program ends with streams open on every loop: the runtime's teardown
// ends them all, at the client and at the relay, and frees what they held.
TEST_F(ConnectionLoops, TeardownWithStreamsOpenOnEveryLoopEndsThemAll) {
    std::vector<std::unique_ptr<RawClient>> clients;
    std::set<asio::io_context*> seen;
    for (std::size_t i = 0; i < 2 * rt_->loops(); ++i) {
        const std::string model = "m" + std::to_string(i);
        auto loop = proxy_->loop_of(model);
        clients.push_back(open_stream(model));
        ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
        seen.insert(loop.get());
    }
    EXPECT_EQ(seen.size(), rt_->loops());
    server_.reset();
    proxy_.reset();
    rt_.reset();
    EXPECT_TRUE(relay_.wait_ended(static_cast<int>(clients.size())));
    for (auto& c : clients) {
        c->read_all(20s);
        EXPECT_TRUE(c->closed()) << "a client's connection stayed open";
    }
}

}  // namespace
}  // namespace vv::helper::testing
