// Putting the helper on the air: the start lock, a busy port and its
// holders, the bind host, and stopping a running server.
#include <future>
#include <mutex>

#include "server_fixture.h"

#include "helper/start_lock.h"

namespace vv::helper::testing {
namespace {

using Serve = ServerFixture;

// A port held by a listener of the test's own.
class PortHolder {
public:
    PortHolder() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void release() { acceptor_.close(); }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
};

ServeOptions quick_options(asio::io_context& io, std::uint16_t port) {
    ServeOptions opts;
    opts.port = port;
    opts.executor = io.get_executor();
    opts.lock_retry = 50ms;
    opts.busy_backoff = {40ms, 80ms};
    return opts;
}

TEST_F(Serve, BusyPortIsReportedOncePerHolderAndRetried) {
    PortHolder holder;
    auto opts = quick_options(io_, holder.port());
    std::atomic<int> lookups{0}, requests{0};
    // The holder changes from A to B and back to A; then the port comes free.
    opts.find_occupier = [&](std::uint16_t) -> std::optional<PortOccupier> {
        int n = ++lookups;
        if (n >= 6) holder.release();
        if (n <= 2) return PortOccupier(100, "/opt/a/server-a");
        if (n <= 4) return PortOccupier(200, "/opt/b/server-b");
        return PortOccupier(100, "/opt/a/server-a");
    };
    std::mutex exchange_mutex;
    std::string exchange;  // 'w' for each conflict request written, 'c' for each taken back
    opts.write_conflict_request = [&](const PortOccupier&, std::uint16_t) {
        ++requests;
        std::lock_guard lock(exchange_mutex);
        exchange += 'w';
    };
    opts.clear_conflict_request = [&] {
        std::lock_guard lock(exchange_mutex);
        exchange += 'c';
    };
    auto started = run([&]() -> asio::awaitable<Result<std::shared_ptr<HelperServer>>> {
        co_return co_await serve(testlib::with_absent_services({}), opts);
    });
    ASSERT_TRUE(started) << started.error().chain_text();
    // The last request is taken back once the port is bound: the manager
    // program must not offer to end a holder that is gone.
    EXPECT_EQ(exchange, "wwwc");
    server_ = *started;
    port_ = server_->port();
    EXPECT_EQ(port_, opts.port);
    auto reports = events("helper.bind_conflict_thirdparty");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_NE(reports[0].find("process=server-a"), std::string::npos) << reports[0];
    EXPECT_NE(reports[1].find("attempt=3"), std::string::npos) << reports[1];
    EXPECT_EQ(requests, 3);
    auto recovered = events("launcher.helper_port_recovered");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_NE(recovered[0].find("attempts=6"), std::string::npos) << recovered[0];
    EXPECT_EQ(status_line(get("/backend/status")), "HTTP/1.1 200 OK");
}

TEST_F(Serve, OwnAndUnknownHolders) {
    PortHolder holder;
    auto opts = quick_options(io_, holder.port());
    std::atomic<int> lookups{0};
    opts.find_occupier = [&](std::uint16_t) -> std::optional<PortOccupier> {
        int n = ++lookups;
        if (n == 4) holder.release();
        if (n <= 2) return PortOccupier(300, "/usr/lib/vandrel-vivaze-runtime.exe");
        return std::nullopt;
    };
    // No foreign holder, no request: nothing is written or taken back.
    std::atomic<int> exchanged{0};
    opts.write_conflict_request = [&](const PortOccupier&, std::uint16_t) { ++exchanged; };
    opts.clear_conflict_request = [&] { ++exchanged; };
    auto started = run([&]() -> asio::awaitable<Result<std::shared_ptr<HelperServer>>> {
        co_return co_await serve(testlib::with_absent_services({}), opts);
    });
    ASSERT_TRUE(started);
    server_ = *started;
    EXPECT_EQ(events("launcher.helper_only_yield_to_owner").size(), 1u);
    EXPECT_EQ(events("launcher.helper_only_port_busy").size(), 1u);
    EXPECT_EQ(exchanged, 0);
}

TEST_F(Serve, HeldStartLockIsWaitedOutSilently) {
    PortHolder free_port;
    auto port = free_port.port();
    free_port.release();
    auto lock = gateway_start_lock_acquire(port);
    ASSERT_TRUE(lock);
    EXPECT_EQ(gateway_start_lock_acquire(port).error().first_os_code(), EWOULDBLOCK);
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        lock = StartLock();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto started = run([&]() -> asio::awaitable<Result<std::shared_ptr<HelperServer>>> {
        co_return co_await serve(testlib::with_absent_services({}), quick_options(io_, port));
    });
    releaser.join();
    ASSERT_TRUE(started) << started.error().chain_text();
    server_ = *started;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    EXPECT_TRUE(events("launcher.helper_port_recovered").empty());
    EXPECT_EQ(events("helper.listening").size(), 1u);
}

TEST_F(Serve, UnresolvableBindHostEndsTheMode) {
    testlib::ScopedEnv bind("TARNWICK_HELPER_BIND", "  no-such-host.invalid  ");
    EXPECT_EQ(helper_bind_host(), "no-such-host.invalid");
    auto started = run([&]() -> asio::awaitable<Result<std::shared_ptr<HelperServer>>> {
        co_return co_await serve(testlib::with_absent_services({}), quick_options(io_, 0));
    });
    EXPECT_FALSE(started);
}

TEST_F(Serve, StopClosesTheListenerAndLetsRequestsFinish) {
    start();
    RawClient inflight(port_);
    inflight.send("GET /backend/status HTTP/1.1\r\nHost: " + host() + "\r\n");
    std::this_thread::sleep_for(50ms);
    server_->stop();
    run([this]() -> asio::awaitable<void> { co_await server_->stopped(); });
    RawClient late(port_);
    EXPECT_FALSE(late.connected());
    inflight.send("\r\n");
    EXPECT_EQ(status_line(inflight.read_all()), "HTTP/1.1 200 OK");
    server_.reset();
}

// stop() and stopped() right after each other, many times, on a pool of two
// threads: the wait for the end must never miss the accept loop's end.
TEST_F(Serve, StoppedAlwaysSeesTheEndOfTheAcceptLoop) {
    for (int i = 0; i < 300; ++i) {
        start();
        server_->stop();
        auto ended = std::make_shared<std::promise<void>>();
        auto fut = ended->get_future();
        asio::co_spawn(io_, [](std::shared_ptr<HelperServer> s, std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
            co_await s->stopped();
            p->set_value();
        }(server_, ended), asio::detached);
        ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << "round " << i;
        server_.reset();
    }
}

// A composition that leaves out a required service does not start, through
// either start, and names the one missing; nothing listens.
TEST_F(Serve, AMissingServiceIsNamedBeforeTheBind) {
    struct Case {
        const char* missing;
        void (*drop)(HelperServices&);
    };
    const Case cases[] = {
        {"proxy", [](HelperServices& s) { s.proxy.reset(); }},
        {"claude", [](HelperServices& s) { s.claude.reset(); }},
        {"channel_picker", [](HelperServices& s) { s.channel_picker.reset(); }},
    };
    for (const auto& c : cases) {
        HelperContext ctx = testlib::with_absent_services({});
        c.drop(ctx.services);
        auto plain = run([&]() -> asio::awaitable<Result<std::shared_ptr<HelperServer>>> {
            co_return co_await serve(ctx, quick_options(io_, 0));
        });
        auto runtime = run([&]() -> asio::awaitable<Result<std::shared_ptr<HelperServer>>> {
            co_return co_await helper_runtime_serve(ctx, quick_options(io_, 0), {});
        });
        for (const auto* started : {&plain, &runtime}) {
            ASSERT_FALSE(*started) << c.missing;
            EXPECT_EQ(started->error().message(), std::string("helper service not provided: ") + c.missing);
        }
    }
    EXPECT_TRUE(events("helper.listening").empty());
}

using RuntimeServe = ServerFixture;

asio::awaitable<Result<std::shared_ptr<HelperServer>>> runtime_start(ServeOptions opts, ConflictResolver resolve) {
    co_return co_await helper_runtime_serve(testlib::with_absent_services({}), std::move(opts), std::move(resolve));
}

TEST_F(RuntimeServe, HeldLockEndsTheStartAfterTheWindow) {
    PortHolder spare;
    auto port = spare.port();
    spare.release();
    auto lock = gateway_start_lock_acquire(port);
    ASSERT_TRUE(lock);
    auto opts = quick_options(io_, port);
    opts.runtime_retry_window = 300ms;
    auto started = run([&] { return runtime_start(opts, {}); });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "failed to acquire gateway start guard for " + std::to_string(port));
    EXPECT_TRUE(events("helper.listening").empty());
    EXPECT_TRUE(events("helper.bind_failed").empty());
}

TEST_F(RuntimeServe, BusyPortGoesToTheConflictResolution) {
    PortHolder holder;
    auto port = holder.port();
    auto opts = quick_options(io_, port);
    opts.runtime_retry_window = 2000ms;
    // A resolution that refuses: the start fails over its message.
    auto refused = run([&] {
        return runtime_start(opts, [](std::uint16_t) { return std::optional<std::string>("你选择保留该进程"); });
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(),
              "failed to bind helper runtime on 127.0.0.1:" + std::to_string(port) + ": 你选择保留该进程");
    auto failed = events("helper.bind_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("error_kind=AddrInUse"), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find("occupier=-"), std::string::npos) << failed[0];

    // A resolution that breaks down.
    auto broken = run([&] {
        return runtime_start(opts, [](std::uint16_t) -> std::optional<std::string> { throw std::runtime_error("boom"); });
    });
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().chain_text().find("端口冲突处理线程异常退出：boom"), std::string::npos);

    // A resolution that ends the holder, which lets go a little later: the retry binds.
    opts.find_occupier = [](std::uint16_t) { return std::optional<PortOccupier>(PortOccupier(77, "/usr/bin/holder")); };
    auto started = run([&] {
        return runtime_start(opts, [&holder](std::uint16_t) {
            std::thread([&holder] {
                std::this_thread::sleep_for(300ms);
                holder.release();
            }).detach();
            return std::optional<std::string>();
        });
    });
    ASSERT_TRUE(started) << started.error().chain_text();
    server_ = *started;
    port_ = server_->port();
    EXPECT_NE(events("helper.bind_failed").back().find("pid=77"), std::string::npos);
    EXPECT_EQ(status_line(get("/backend/status")), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace vv::helper::testing
