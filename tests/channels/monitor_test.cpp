#include "channels/monitor.h"

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "async/timer.h"
#include "channels/vendor_fixture.h"

namespace vv::channels {
namespace {

using namespace std::chrono_literals;
using testing::FakeVendor;
using testing::OJson;
using testing::VendorHome;

class Monitor : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vendor_ = new FakeVendor(); }
    static void TearDownTestSuite() { delete vendor_; }
    void SetUp() override {
        vendor().reset();
        OJson s = home.base_settings();
        s["vandrelApiKeyId"] = 12;
        home.settings(s);
    }
    static FakeVendor& vendor() { return *vendor_; }

    Result<Json> stats(std::uint8_t window, bool force = false) {
        return rt.block_on_for_tests(monitor.stats(home.loaded(), std::nullopt, home.codex_home(), window, force));
    }
    std::vector<OJson> asked() { return vendor().requests_to("/v1/model-channels/stats"); }
    void advance(std::chrono::milliseconds d) { clock_ms += d.count(); }
    void edit(const std::function<void(OJson&)>& change) {
        OJson s = home.stored_settings();
        change(s);
        home.settings(s);
    }

    static inline FakeVendor* vendor_ = nullptr;
    VendorHome home{vendor()};
    async::Runtime rt;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<long long> clock_ms{0};
    ChannelMonitor monitor{home.store(), std::make_shared<service::ApiClients>(), [this] {
        ChannelMonitorOptions o;
        o.now = [this] { return start + std::chrono::milliseconds(clock_ms.load()); };
        return o;
    }()};
};

TEST_F(Monitor, EachWindowIsKeptThirtySecondsAndHiddenItemsLeaveEveryAnswer) {
    auto first = stats(5);
    ASSERT_TRUE(first) << first.error().chain_text();
    EXPECT_EQ((*first)["status"], "ok");
    EXPECT_EQ((*first)["items"].size(), 2u);
    ASSERT_EQ(asked().size(), 1u);
    EXPECT_EQ(asked()[0]["query"], "");
    EXPECT_EQ(asked()[0]["authorization"], "Bearer sk-profile");
    EXPECT_EQ(asked()[0]["cacheControl"], nullptr);

    // The hidden lists of the moment apply to an answer from the cache.
    edit([](OJson& s) { s["relayProfiles"][0]["hiddenChannels"] = " cc \r\n"; });
    advance(29900ms);
    auto hit = stats(5);
    ASSERT_TRUE(hit);
    ASSERT_EQ((*hit)["items"].size(), 1u);
    EXPECT_EQ((*hit)["items"][0]["route_key"], "fast");
    EXPECT_EQ(asked().size(), 1u);
    // The other window has its own entry.
    ASSERT_TRUE(stats(30));
    EXPECT_EQ(asked().size(), 2u);
    EXPECT_EQ(asked()[1]["query"], "window_minutes=30&source=channel_monitor");
    advance(100ms);  // 30 s after the 5-minute store
    ASSERT_TRUE(stats(5));
    EXPECT_EQ(asked().size(), 3u);
}

TEST_F(Monitor, ForcedCallAsksPastBothCachesAndReplacesTheEntry) {
    ASSERT_TRUE(stats(30));
    advance(5s);
    auto forced = stats(30, true);
    ASSERT_TRUE(forced) << forced.error().chain_text();
    ASSERT_EQ(asked().size(), 2u);
    EXPECT_EQ(asked()[1]["query"], "window_minutes=30&source=channel_monitor&force_refresh=true");
    EXPECT_EQ(asked()[1]["cacheControl"], "no-cache, no-store");
    auto after = stats(30);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["cache_refreshed"], true);
    EXPECT_EQ(asked().size(), 2u);
    ASSERT_TRUE(stats(5, true));
    EXPECT_EQ(asked()[2]["query"], "force_refresh=true");
}

TEST_F(Monitor, AnAnswerForALeftKeyOrProviderIsNeitherKeptNorReturned) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto during = [&](std::function<void()> change) {
        vendor().delay("/v1/model-channels/stats", 500, 1);
        return rt.block_on_for_tests([&]() -> async::Task<Result<Json>> {
            auto op = monitor.stats(home.loaded(), std::nullopt, home.codex_home(), 5, false);
            auto switcher = [&]() -> async::Task<void> {
                co_await async::sleep_for(150ms);
                change();
            };
            co_return co_await (std::move(op) && switcher());
        }());
    };
    auto key_switched = during([&] { edit([](OJson& s) { s["vandrelApiKeyId"] = 11; }); });
    ASSERT_FALSE(key_switched);
    EXPECT_EQ(key_switched.error().message(), "账户、Key 或供应商已切换，请重新获取目录");
    auto provider_switched = during([&] {
        edit([](OJson& s) {
            s["activeRelayId"] = "other";
            s["activeSelection"] = {{"kind", "relay"}, {"profileId", "other"}};
        });
    });
    ASSERT_FALSE(provider_switched);
    EXPECT_EQ(provider_switched.error().message(), "当前供应商不是 Vandrel");
    // Nothing was kept: the next call asks again.
    SetUp();
    vendor().reset();
    ASSERT_TRUE(stats(5));
    EXPECT_EQ(asked().size(), 1u);

    // A store for a new gateway address drops the entries of the old one.
    edit([](OJson& s) { s["relayProfiles"][0]["upstreamBaseUrl"] = s["relayProfiles"][0]["upstreamBaseUrl"].get<std::string>() + "/v1"; });
    ASSERT_TRUE(stats(5));
    EXPECT_EQ(asked().size(), 2u);
    SetUp();
    vendor().reset();
    ASSERT_TRUE(stats(5));
    EXPECT_EQ(asked().size(), 1u);
}

TEST_F(Monitor, RefusedWithoutTheVendorRelayOrItsKey) {
    edit([](OJson& s) { s["activeRelayId"] = "other"; s["activeSelection"] = {{"kind", "relay"}, {"profileId", "other"}}; });
    auto other = stats(5);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "当前供应商不是 Vandrel");
    SetUp();
    vendor().override("/v1/model-channels/stats", 502, "<html>bad gateway</html>");
    auto html = stats(5);
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().message(), "渠道监控响应不是有效 JSON");
    EXPECT_EQ(asked().size(), 1u);
}

}  // namespace
}  // namespace vv::channels
