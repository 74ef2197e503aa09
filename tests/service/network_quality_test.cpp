#include "service/network_quality.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/time.h"
#include "service/transport_fixture.h"

namespace vv::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Sets the wall clock to a fixed Unix millisecond for the scope.
class FixedWallClock {
public:
    explicit FixedWallClock(std::uint64_t ms) { set(ms); }
    ~FixedWallClock() { timefmt::set_clock_for_tests({}); }
    void set(std::uint64_t ms) {
        timefmt::set_clock_for_tests([ms] { return timefmt::SystemTime(std::chrono::milliseconds(ms)); });
    }
};

void probe(const std::shared_ptr<NetworkQuality>& into, std::string origin, std::string route) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, api_route_probe(into, std::move(origin), std::move(route)),
                                   boost::asio::use_future);
    io.run();
    f.get();
}

TEST(RouteClockEstimate, Table) {
    struct Case {
        std::uint64_t t0, t3, t1;
        std::optional<std::uint64_t> t2;
        const char* clock;
        std::optional<std::pair<std::int64_t, std::uint64_t>> expected;
    };
    const std::uint64_t max = UINT64_MAX;
    const Case cases[] = {
        {1000, 1100, 1060, 1070, "c", std::pair{15, 45}},
        {1000, 1100, 1060, std::nullopt, "c", std::pair{60, 50}},
        {1000, 1000, 1000, std::nullopt, "c", std::pair{0, 1}},
        {1000, 1000, 1000, 1000, "c", std::pair{0, 1}},
        // (t1 - t0) = -10 and (t2 - t3) = -13: -23 / 2 rounds toward zero.
        {1000, 1013, 990, 1000, "c", std::pair{-11, 1}},
        {1000, 1100, 1060, 1070, "", std::nullopt},
        {1100, 1000, 1060, 1070, "c", std::nullopt},
        // Hostile values: no overflow, no estimate where the result does not fit.
        {0, 10, max, std::nullopt, "c", std::nullopt},
        {0, 10, max, max, "c", std::nullopt},
        {1000, 1100, std::uint64_t(INT64_MAX) + 1001, std::nullopt, "c", std::nullopt},
        {1000, 1100, std::uint64_t(INT64_MAX) + 1000, std::nullopt, "c", std::pair{INT64_MAX, 50}},
    };
    for (const auto& c : cases) {
        auto e = route_clock_estimate(c.t0, c.t3, c.t1, c.t2, c.clock);
        ASSERT_EQ(e.has_value(), c.expected.has_value()) << c.t0 << " " << c.t1;
        if (!e) continue;
        EXPECT_EQ(e->offset_ms, c.expected->first) << c.t0 << " " << c.t1;
        EXPECT_EQ(e->error_bound_ms, c.expected->second) << c.t0 << " " << c.t1;
        EXPECT_EQ(e->clock_id, c.clock);
    }
}

TEST(UnsignedHeader, Table) {
    EXPECT_EQ(parse_unsigned_header("123"), 123u);
    EXPECT_EQ(parse_unsigned_header("+123"), 123u);
    EXPECT_EQ(parse_unsigned_header("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-", "-1", " 1", "1 ", "1ms", "++1", "18446744073709551616", "0x10"})
        EXPECT_EQ(parse_unsigned_header(bad), std::nullopt) << bad;
}

TEST(NetworkQuality, StoreAndSnapshot) {
    NetworkQuality quality;
    EXPECT_EQ(quality.snapshot().dump(), R"({"routes":[]})");
    FixedWallClock clock(1000);
    quality.store("hk", "https://api-a.test", 42, true, ClockEstimate{"gw", -7, 3});
    clock.set(2000);
    quality.store("default", "https://api-a.test", 10, true, std::nullopt);
    quality.store("us", "https://api-b.test", 0, false, std::nullopt);
    auto snap = quality.snapshot();
    ASSERT_EQ(snap["routes"].size(), 3u);
    // Newest first; equal times keep route-id order.
    EXPECT_EQ(snap["routes"][0]["routeId"], "default");
    EXPECT_EQ(snap["routes"][1]["routeId"], "us");
    EXPECT_EQ(snap["routes"][2].dump(),
              R"({"routeId":"hk","baseUrl":"https://api-a.test","healthRttMs":42,"reachable":true,)"
              R"("clockId":"gw","clockOffsetMs":-7,"clockErrorBoundMs":3,"sampledAtMs":1000})");
    // A sample without an estimate clears the clock keys of the earlier one.
    quality.store("hk", "https://api-a.test", 5, true, std::nullopt);
    auto hk = quality.lookup("hk");
    ASSERT_TRUE(hk);
    EXPECT_FALSE(hk->clockId || hk->clockOffsetMs || hk->clockErrorBoundMs);
    EXPECT_EQ(hk->sampledAtMs, 2000u);

    for (int i = 0; i < 20; ++i) {
        clock.set(3000 + i);
        quality.store("r" + std::to_string(i), "https://api-a.test", 1, true, std::nullopt);
    }
    snap = quality.snapshot();
    ASSERT_EQ(snap["routes"].size(), 16u);
    EXPECT_EQ(snap["routes"][0]["routeId"], "r19");
    EXPECT_FALSE(quality.lookup("nowhere"));
}

TEST(NetworkQuality, ProbeStartsAtMostOncePerMinutePerRouteAndOrigin) {
    testlib::transport_peers();
    auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, std::string>> started;
    NetworkQuality quality([&] { return now; },
                           [&](std::string origin, std::string route) { started.emplace_back(origin, route); });
    quality.ensure_probe("", "https://api-a.test/v1");
    quality.ensure_probe("hk", "http://api-a.test/v1");
    quality.ensure_probe("hk", "https://elsewhere.test/v1");
    EXPECT_TRUE(started.empty());

    quality.ensure_probe("hk", "https://api-a.test/v1/responses");
    quality.ensure_probe("hk", "https://API-A.test:443/other");  // same origin
    now += 59s;
    quality.ensure_probe("hk", "https://api-a.test/v1");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (std::pair<std::string, std::string>{"https://api-a.test", "hk"}));
    quality.ensure_probe("us", "https://api-a.test/v1");  // another route
    now += 1s;
    quality.ensure_probe("hk", "https://api-a.test/v1");
    EXPECT_EQ(started.size(), 3u);

    // Another store keeps start times of its own: its first probe of the
    // same route and origin starts.
    std::vector<std::string> elsewhere;
    NetworkQuality other([&] { return now; }, [&](std::string, std::string route) { elsewhere.push_back(route); });
    other.ensure_probe("hk", "https://api-a.test/v1");
    EXPECT_EQ(elsewhere, std::vector<std::string>{"hk"});
    EXPECT_EQ(started.size(), 3u);
}

TEST(NetworkQuality, TwoStoresShareNoSample) {
    NetworkQuality a, b;
    a.store("hk", "https://api-a.test", 42, true, std::nullopt);
    EXPECT_TRUE(a.lookup("hk"));
    EXPECT_FALSE(b.lookup("hk"));
    EXPECT_EQ(b.snapshot().dump(), R"({"routes":[]})");
}

struct ProbeCase {
    const char* name;
    json config;
    bool reachable;
    size_t exchanges;
    bool clock;
    std::uint64_t min_rtt = 0;
};

TEST(RouteProbe, ThroughTheRouteProxy) {
    auto& peers = testlib::transport_peers();
    const ProbeCase cases[] = {
        {"healthy", json::object(), true, 3, true},
        {"no answer", {{"healthDropAt", {1}}}, false, 1, false},
        {"first fails", {{"healthFailAt", {1}}}, false, 1, false},
        {"ok fail ok: the third's duration", {{"healthFailAt", {2}}, {"healthDelaysMs", {0, 0, 400}}}, true, 3, true, 400},
        {"ok ok fail: the second's duration", {{"healthFailAt", {3}}, {"healthDelaysMs", {0, 400, 0}}}, true, 3, true, 400},
        {"body not ok", {{"healthBody", R"({"status":"down"})"}}, false, 1, false},
        {"status 503", {{"healthStatus", 503}}, false, 1, false},
        {"body not json", {{"healthBody", "ok"}}, false, 1, false},
        {"no clock id", {{"clockId", ""}}, true, 3, false},
        {"no received-at", {{"omitReceivedAt", true}}, true, 3, false},
    };
    for (const auto& c : cases) {
        auto quality = std::make_shared<NetworkQuality>();
        peers.reset();
        json cfg = {{"clockOffsetMs", 0}, {"clockId", "gw-1"}, {"healthStatus", 200},
                    {"healthBody", R"({"status":"ok"})"}, {"healthDelayMs", 0}, {"healthDelaysMs", json::array()},
                    {"healthFailAt", json::array()}, {"healthDropAt", json::array()}, {"omitReceivedAt", false}, {"omitSentAt", false}};
        cfg.update(c.config);
        peers.config(cfg);
        probe(quality, "https://api-a.test", "hk");
        auto q = quality->lookup("hk");
        ASSERT_TRUE(q) << c.name;
        EXPECT_EQ(q->baseUrl, "https://api-a.test") << c.name;
        EXPECT_EQ(q->reachable, c.reachable) << c.name;
        EXPECT_EQ(q->clockId.has_value(), c.clock) << c.name;
        EXPECT_EQ(q->clockOffsetMs.has_value(), c.clock) << c.name;
        if (!c.reachable) {
            EXPECT_EQ(q->healthRttMs, 0u) << c.name;
        }
        EXPECT_GE(q->healthRttMs, c.min_rtt) << c.name;
        // Above it only a hang: a busy machine may stretch the measured trip by
        // much more than the others' 0 ms.
        if (c.min_rtt) {
            EXPECT_LT(q->healthRttMs, c.min_rtt + 60'000) << c.name;
        }
        size_t health = 0;
        for (auto& r : peers.requests())
            if (r["url"] == "/health") {
                ++health;
                EXPECT_EQ(r["headers"]["user-agent"], "VerorirOveruz/ApiRouteProbe");
                EXPECT_EQ(r["headers"]["x-vandrel-telemetry-version"], "1");
                EXPECT_EQ(r["headers"]["x-vandrel-telemetry-nonce"].get<std::string>().size(), 32u);
            }
        EXPECT_EQ(health, c.exchanges) << c.name;
    }
}

TEST(RouteProbe, EstimatesTheGatewayClockOffset) {
    auto& peers = testlib::transport_peers();
    auto quality = std::make_shared<NetworkQuality>();
    peers.config({{"clockOffsetMs", 250000}, {"clockId", "gw-offset"}, {"healthFailAt", json::array()},
                  {"healthDelaysMs", json::array()}, {"healthStatus", 200}, {"healthBody", R"({"status":"ok"})"},
                  {"omitReceivedAt", false}});
    probe(quality, "https://api-a.test", "hk");
    auto q = quality->lookup("hk");
    ASSERT_TRUE(q && q->clockOffsetMs && q->clockErrorBoundMs);
    EXPECT_EQ(q->clockId, "gw-offset");
    EXPECT_NEAR(double(*q->clockOffsetMs), 250000.0, double(*q->clockErrorBoundMs) + 50.0);
    EXPECT_GE(*q->clockErrorBoundMs, 1u);

    // An unknown route, an ineligible origin: nothing is stored.
    quality = std::make_shared<NetworkQuality>();
    probe(quality, "https://api-a.test", "nowhere");
    probe(quality, "https://other.test", "hk");
    EXPECT_EQ(quality->snapshot()["routes"].size(), 0u);
}

}  // namespace
}  // namespace vv::service

#include "async/runtime.h"

namespace vv::service {
namespace {

TEST(RouteProbe, RunsInTheBackgroundOnTheRuntime) {
    auto& peers = testlib::transport_peers();
    auto quality = std::make_shared<NetworkQuality>();
    peers.reset();
    peers.config({{"clockOffsetMs", 0}, {"clockId", "gw-bg"}, {"healthFailAt", json::array()},
                  {"healthDelaysMs", json::array()}, {"healthDelayMs", 300}, {"healthStatus", 200},
                  {"healthBody", R"({"status":"ok"})"}, {"omitReceivedAt", false}});
    async::Runtime rt;
    quality->ensure_probe("hk", "https://api-a.test/v1/responses");
    // The requester never waits: the gateway takes 300 ms to answer, and the
    // call has returned before there is any sample.
    EXPECT_FALSE(quality->lookup("hk"));
    // The sample appears once the probe has run on the runtime; the deadline
    // only ends a test whose probe never stores one.
    std::optional<RouteNetworkQuality> q;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(q = quality->lookup("hk")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->reachable);
    EXPECT_EQ(q->clockId, "gw-bg");
    EXPECT_GE(q->healthRttMs, 300u);
    peers.config({{"healthDelayMs", 0}});
}

}  // namespace
}  // namespace vv::service
