#include "channels/catalog_load.h"

#include <atomic>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "async/event.h"
#include "async/timer.h"
#include "channels/key_choice.h"
#include "channels/picker.h"
#include "channels/scope.h"
#include "channels/snapshot.h"
#include "channels/vendor_fixture.h"

namespace vv::channels {
namespace {

using namespace std::chrono_literals;
using testing::FakeVendor;
using testing::OJson;
using testing::VendorHome;

class CatalogLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vendor_ = new FakeVendor(); }
    static void TearDownTestSuite() { delete vendor_; }
    void SetUp() override { vendor().reset(); }

    static FakeVendor& vendor() { return *vendor_; }

    ChannelCatalog make_catalog(std::chrono::steady_clock::duration live_limit = 30s) {
        ChannelCatalogOptions o;
        o.live_limit = live_limit;
        o.bootstrap_limit = 500ms;
        o.now = [this] { return start_ + std::chrono::milliseconds(clock_ms_.load()); };
        return ChannelCatalog(home.store(), std::make_shared<service::ApiClients>(), o);
    }
    CatalogLoadRequest request(bool force = false, bool allow_snapshot = false) {
        CatalogLoadRequest r;
        r.settings = home.loaded();
        r.codex_home = home.codex_home();
        r.force = force;
        r.allow_snapshot = allow_snapshot;
        return r;
    }
    CatalogResult<Json> load(ChannelCatalog& c, CatalogLoadRequest r) { return rt.block_on_for_tests(c.load(std::move(r))); }
    std::size_t count(const std::string& path) { return vendor().requests_to(path).size(); }
    void advance(std::chrono::milliseconds d) { clock_ms_ += d.count(); }
    void wait_refresh_done(ChannelCatalog& c) {
        for (int i = 0; i < 500 && c.background_refresh_running(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(c.background_refresh_running());
    }

    static inline FakeVendor* vendor_ = nullptr;
    VendorHome home{vendor()};
    async::Runtime rt;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<long long> clock_ms_{0};
};

OJson gateway_catalog() {
    return OJson::parse(R"({"catalog_version":"v1","generated_at":"2026-12-28T00:00:00Z","items":[
        {"model":"gpt-fake","route_key":"","routed_model":"gpt-fake","default":true,"context_window":200000,"platform":"main"},
        {"model":"gpt-fake","route_key":"fast","routed_model":"fast/gpt-fake","default":false,"context_window":128000},
        {"model":"claude-fake","route_key":"cc","routed_model":"cc/claude-fake","default":false}]})");
}

TEST_F(CatalogLoad, FirstLoadChoosesAKeyAndTheMemoryServesFiveSeconds) {
    ChannelCatalog c = make_catalog();
    auto first = load(c, request());
    ASSERT_TRUE(first) << first.error().error.chain_text();
    EXPECT_EQ(*first, gateway_catalog());
    // The default key was chosen (no recommendation) and recorded, trimmed.
    OJson stored = home.stored_settings();
    EXPECT_EQ(stored["vandrelApiKeyId"], 12);
    EXPECT_EQ(stored["vandrelApiKeyName"], "second");
    EXPECT_EQ(stored["vandrelApiKeyMasked"], "sk-...12");
    auto boot = vendor().requests_to("/api/desktop/bootstrap");
    ASSERT_EQ(boot.size(), 1u);
    EXPECT_EQ(boot[0]["authorization"], "Bearer vdt-token-1");
    auto cred = vendor().requests_to("/api/desktop/bootstrap/credential");
    ASSERT_EQ(cred.size(), 1u);
    EXPECT_EQ(OJson::parse(cred[0]["body"].get<std::string>()), (OJson{{"apiKeyId", 12}}));
    auto cat = vendor().requests_to("/v1/model-channels");
    ASSERT_EQ(cat.size(), 1u);
    EXPECT_EQ(cat[0]["authorization"], "Bearer sk-vendor-12");
    EXPECT_EQ(cat[0]["query"], "include_stats=false");
    // The snapshot holds what was fetched.
    EXPECT_TRUE(channel_catalog_cache_read(home.snapshot_path(),
                                           channel_catalog_scope(home.loaded(), vendor().url(), "vdt-token-1",
                                                                 home.codex_home())));

    advance(4900ms);
    ASSERT_TRUE(load(c, request()));
    EXPECT_EQ(vendor().requests().size(), 3u);
    advance(100ms);  // exactly 5 s: live again, without a new key choice
    ASSERT_TRUE(load(c, request()));
    EXPECT_EQ(count("/v1/model-channels"), 2u);
    EXPECT_EQ(count("/api/desktop/bootstrap"), 1u);
}

TEST_F(CatalogLoad, ForcedLoadAsksTheRefreshEndpointPastMemoryAndSnapshot) {
    ChannelCatalog c = make_catalog();
    ASSERT_TRUE(load(c, request()));
    auto forced = load(c, request(true, true));
    ASSERT_TRUE(forced);
    EXPECT_EQ((*forced)["refreshed"], true);
    auto refresh = vendor().requests_to("/v1/model-channels/refresh");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0]["method"], "POST");
    EXPECT_EQ(refresh[0]["query"], "");
    // The forced answer is the one memory now serves.
    EXPECT_EQ((*load(c, request()))["refreshed"], true);
}

TEST_F(CatalogLoad, SnapshotAnswersAtOnceAndOneBackgroundRefreshCatchesUp) {
    {
        ChannelCatalog before_restart = make_catalog();
        ASSERT_TRUE(load(before_restart, request()));
    }
    vendor().reset();
    OJson newer = gateway_catalog();
    newer["catalog_version"] = "v2";
    vendor().state({{"catalog", newer}});
    vendor().delay("/v1/model-channels", 600, 1);
    ChannelCatalog c = make_catalog();
    auto first = load(c, request(false, true));
    auto second = load(c, request(false, true));
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["catalog_version"], "v1");
    EXPECT_EQ((*second)["catalog_version"], "v1");
    wait_refresh_done(c);
    EXPECT_EQ(count("/v1/model-channels"), 1u);
    EXPECT_EQ(home.events("channel_catalog.disk_snapshot_served").size(), 2u);
    auto refreshed = home.events("channel_catalog.disk_snapshot_background_refresh");
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_NE(refreshed[0].find("status=ok"), std::string::npos) << refreshed[0];
    // Memory holds the refreshed catalogue; the snapshot too.
    EXPECT_EQ((*load(c, request(false, true)))["catalog_version"], "v2");
    EXPECT_EQ(count("/v1/model-channels"), 1u);
    advance(5s);
    EXPECT_EQ((*load(c, request(false, true)))["catalog_version"], "v2");  // from the rewritten snapshot
    wait_refresh_done(c);
    EXPECT_EQ(home.events("channel_catalog.disk_snapshot_background_refresh").size(), 2u);
}

TEST_F(CatalogLoad, BackgroundRefreshLogsTheModelSourceRefreshStatus) {
    {
        ChannelCatalog first = make_catalog();
        ASSERT_TRUE(load(first, request()));  // leaves the snapshot
    }
    struct Case {
        Result<Json> answer;
        const char* logged;
    } cases[] = {
        {Json{{"status", "superseded"}}, "status=superseded"},
        {Json{{"status", 5}}, "status=unknown"},
        {Json::object(), "status=unknown"},
        {std::unexpected(Error("model sources failed")), "status=failed"},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        ChannelCatalog restarted = make_catalog();
        std::atomic<int> calls{0};
        restarted.set_model_sources_refresh(
            [&](ChannelCatalog, settings::BackendSettings, std::filesystem::path home_dir,
                std::optional<std::string>) -> async::Task<Result<Json>> {
                EXPECT_EQ(home_dir, home.codex_home());
                ++calls;
                co_return c.answer;
            });
        ASSERT_TRUE(load(restarted, request(false, true)));
        wait_refresh_done(restarted);
        EXPECT_EQ(calls.load(), 1);
        auto events = home.events("channel_catalog.disk_snapshot_background_refresh");
        ASSERT_EQ(events.size(), ++seen);
        EXPECT_NE(events.back().find(c.logged), std::string::npos) << events.back();
    }
}

TEST_F(CatalogLoad, ConcurrentLoadsShareOneFetch) {
    using namespace boost::asio::experimental::awaitable_operators;
    // First loads: the key choice is shared too.
    ChannelCatalog c = make_catalog();
    vendor().delay("/api/desktop/bootstrap", 300);
    vendor().delay("/v1/model-channels", 400);
    auto both = rt.block_on_for_tests([&]() -> async::Task<std::tuple<CatalogResult<Json>, CatalogResult<Json>, CatalogResult<Json>>> {
        auto a = c.load(request());
        auto b = c.load(request());
        auto d = c.load(request());
        co_return co_await (std::move(a) && std::move(b) && std::move(d));
    }());
    EXPECT_TRUE(std::get<0>(both) && std::get<1>(both) && std::get<2>(both));
    EXPECT_EQ(count("/api/desktop/bootstrap"), 1u);
    EXPECT_EQ(count("/api/desktop/bootstrap/credential"), 1u);
    EXPECT_EQ(count("/v1/model-channels"), 1u);
    EXPECT_EQ(home.stored_settings()["vandrelApiKeyId"], 12);
}

TEST_F(CatalogLoad, NewerLoadSupersedesAndAChangedScopeIsRefused) {
    using namespace boost::asio::experimental::awaitable_operators;
    ChannelCatalog c = make_catalog();
    ASSERT_TRUE(load(c, request()));
    vendor().delay("/v1/model-channels", 700);
    advance(10s);
    auto raced = rt.block_on_for_tests([&]() -> async::Task<std::tuple<CatalogResult<Json>, CatalogResult<Json>>> {
        auto older = c.load(request());
        auto newer = [&]() -> async::Task<CatalogResult<Json>> {
            co_await async::sleep_for(150ms);
            co_return co_await c.load(request(true));
        };
        auto n = newer();
        co_return co_await (std::move(older) && std::move(n));
    }());
    ASSERT_FALSE(std::get<0>(raced));
    EXPECT_EQ(std::get<0>(raced).error().kind, CatalogErrorKind::RequestSuperseded);
    EXPECT_EQ(std::get<0>(raced).error().error.message(), "已有更新的模型目录请求，请稍后重试");
    EXPECT_TRUE(std::get<1>(raced));

    // The user switches keys, or logs out, while the gateway is asked.
    struct Switch {
        const char* what;
        std::function<void()> change;
    } switches[] = {
        {"online key", [&] {
             OJson s = home.stored_settings();
             s["vandrelApiKeyId"] = 11;
             home.settings(s);
         }},
        {"account", [&] { home.token("vdt-token-2"); }},
        {"relay address", [&] {
             OJson s = home.stored_settings();
             s["relayProfiles"][0]["upstreamBaseUrl"] = vendor().url() + "/";
             home.settings(s);
         }},
    };
    for (const auto& sw : switches) {
        home.settings(home.base_settings());
        home.token("vdt-token-1");
        OJson s = home.stored_settings();
        s["vandrelApiKeyId"] = 12;
        home.settings(s);
        advance(10s);
        vendor().delay("/v1/model-channels", 500, 1);
        auto r = rt.block_on_for_tests([&]() -> async::Task<CatalogResult<Json>> {
            auto op = c.load(request());
            auto change = [&]() -> async::Task<void> {
                co_await async::sleep_for(150ms);
                sw.change();
            };
            auto both = co_await (std::move(op) && change());
            co_return std::move(both);
        }());
        ASSERT_FALSE(r) << sw.what;
        EXPECT_EQ(r.error().kind, CatalogErrorKind::ScopeChanged) << sw.what;
        EXPECT_EQ(r.error().error.message(), "账户、Key 或供应商已切换，请重新获取目录");
    }
}

// A model request waits for the load that overtook its fetch (a forced
// refresh) and is served from it; the page's own load of the same fetch
// still hears "superseded" and asks again.
TEST_F(CatalogLoad, AModelRequestOvertakenByAForcedRefreshIsServedFromIt) {
    using namespace boost::asio::experimental::awaitable_operators;
    ChannelCatalog c = make_catalog();
    ASSERT_TRUE(load(c, request()));
    advance(10s);
    // The overtaken fetch is held at the gateway until the forced one has answered.
    vendor().delay("/v1/model-channels", 10000, 1);
    // Set once the older fetch has reached the gateway (the vendor is asked
    // from a thread of its own: its questions block).
    async::Event reached;
    std::thread watcher([&] {
        while (count("/v1/model-channels") < 2) std::this_thread::sleep_for(5ms);
        reached.set();
    });
    auto raced = rt.block_on_for_tests(
        [&]() -> async::Task<std::tuple<CatalogResult<Json>, CatalogResult<Json>, CatalogResult<Json>>> {
            CatalogLoadRequest turn = request();
            turn.follow_newer = true;
            auto model_request = c.load(std::move(turn));
            auto page = c.load(request());
            auto refresh = [&]() -> async::Task<CatalogResult<Json>> {
                co_await reached.wait();
                co_return co_await c.load(request(true));
            };
            co_return co_await (std::move(model_request) && std::move(page) && refresh());
        }());
    watcher.join();
    ASSERT_TRUE(std::get<0>(raced)) << std::get<0>(raced).error().error.message();
    EXPECT_EQ((*std::get<0>(raced))["refreshed"], true);
    ASSERT_FALSE(std::get<1>(raced));
    EXPECT_EQ(std::get<1>(raced).error().kind, CatalogErrorKind::RequestSuperseded);
    EXPECT_TRUE(std::get<2>(raced));
}

TEST_F(CatalogLoad, LiveFetchIsBoundedAndNothingIsStoredOnFailure) {
    ChannelCatalog c = make_catalog(300ms);
    vendor().delay("/v1/model-channels", 2000, 1);
    auto r = load(c, request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.message(), "模型目录刷新超时，请点击刷新重试");
    EXPECT_FALSE(std::filesystem::exists(home.snapshot_path()));
    // The key choice made before survives the failure.
    EXPECT_EQ(home.stored_settings()["vandrelApiKeyId"], 12);
}

TEST_F(CatalogLoad, RefusalsBeforeAnyGatewayRequest) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* outer;
        const char* cause;  // the first cause, when there is one
    } cases[] = {
        {"another relay active", [&] {
             OJson s = home.base_settings();
             s["activeRelayId"] = "other";
             s["activeSelection"] = {{"kind", "relay"}, {"profileId", "other"}};
             home.settings(s);
         }, "当前供应商不是 Vandrel", nullptr},
        {"no login", [&] { home.token(std::nullopt); }, "请登录 Vandrel 后获取渠道目录", nullptr},
        {"stalled bootstrap", [&] { vendor().delay("/api/desktop/bootstrap", 3000); }, "读取 Vandrel API Key 列表失败",
         "Vandrel 桌面初始化请求超时，请检查网络后重试"},
        {"refused bootstrap", [&] {
             vendor().override("/api/desktop/bootstrap", 401, R"({"success":false,"error":{"message":" 登录已过期 "}})");
         }, "读取 Vandrel API Key 列表失败", " 登录已过期 "},
        {"blank message", [&] {
             vendor().override("/api/desktop/bootstrap", 200, R"({"success":false,"error":{"message":"  "}})");
         }, "读取 Vandrel API Key 列表失败", "服务端请求失败：HTTP 200 OK"},
        {"no keys", [&] { vendor().state({{"apiKeys", OJson::array()}}); }, "读取 Vandrel API Key 列表失败",
         "Vandrel 没有返回可用的 API Key"},
        {"chat gateway", [&] { vendor().state({{"gatewayProtocol", "chatCompletions"}}); },
         "读取 Vandrel API Key 列表失败", "Vandrel 桌面初始化当前只支持 Responses 协议"},
        {"html answer", [&] { vendor().override("/api/desktop/bootstrap", 502, "<html>bad gateway</html>"); },
         "读取 Vandrel API Key 列表失败", "服务端响应不是有效 JSON（HTTP 502 Bad Gateway）"},
    };
    for (const auto& c : cases) {
        vendor().reset();
        home.settings(home.base_settings());
        home.token("vdt-token-1");
        c.setup();
        ChannelCatalog catalog = make_catalog();
        auto r = load(catalog, request());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, CatalogErrorKind::Failed);
        EXPECT_EQ(r.error().error.message(), c.outer) << c.name;
        if (c.cause) {
            ASSERT_TRUE(r.error().error.cause()) << c.name;
            EXPECT_EQ(r.error().error.cause()->message(), c.cause) << c.name;
        }
        EXPECT_EQ(count("/v1/model-channels") + count("/api/desktop/bootstrap/credential"), 0u) << c.name;
        EXPECT_FALSE(home.stored_settings().contains("vandrelApiKeyId")) << c.name;
    }
}

TEST_F(CatalogLoad, LocalCustomKeyNeedsNoLogin) {
    support::CustomApiKeyEntry custom{"mine", "sk-…ab", "sk-custom-ab", 1};
    home.token(std::nullopt, {{"c1", custom}});
    OJson s = home.base_settings();
    s["vandrelCustomApiKeyId"] = "c1";
    s["vandrelApiKeyId"] = 12;  // ignored while a custom key is chosen
    home.settings(s);
    ChannelCatalog c = make_catalog();
    auto r = load(c, request());
    ASSERT_TRUE(r) << r.error().error.chain_text();
    EXPECT_EQ(count("/api/desktop/bootstrap") + count("/api/desktop/bootstrap/credential"), 0u);
    auto cat = vendor().requests_to("/v1/model-channels");
    ASSERT_EQ(cat.size(), 1u);
    EXPECT_EQ(cat[0]["authorization"], "Bearer sk-custom-ab");
}

TEST(KeyChoice, PickAndStore) {
    auto key = [](std::uint64_t id, bool is_default) {
        service::DesktopApiKeyOption k;
        k.id = id;
        k.isDefault = is_default;
        return k;
    };
    struct Case {
        std::vector<service::DesktopApiKeyOption> keys;
        std::optional<std::uint64_t> recommended;
        std::optional<std::uint64_t> picked;
    } cases[] = {
        {{key(1, false), key(2, true), key(3, false)}, 3, 3},
        {{key(1, false), key(2, true), key(3, true)}, 9, 2},  // recommended but not listed
        {{key(1, false), key(2, false)}, std::nullopt, 1},
        {{}, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        service::DesktopBootstrapOptions o;
        o.apiKeys = c.keys;
        o.recommendedApiKeyId = c.recommended;
        auto picked = desktop_bootstrap_pick_api_key(o);
        EXPECT_EQ(picked ? std::optional(picked->id) : std::nullopt, c.picked);
    }

    testlib::TempDir dir;
    auto path = dir / "settings.json";
    service::DesktopApiKeyOption chosen = key(7, true);
    chosen.name = "  work ";
    chosen.masked = " sk-…77 ";
    // An id the manager program stored meanwhile wins, and the file stays as it is.
    testlib::write_text(path, R"({"vandrelApiKeyId": 99, "vandrelApiKeyName": "kept"})");
    const auto store = testlib::profiles_as_read_store();
    EXPECT_EQ(channel_picker_store_online_key_choice(*store, path, chosen), 99u);
    EXPECT_EQ(testlib::read_text(path), R"({"vandrelApiKeyId": 99, "vandrelApiKeyName": "kept"})");
    testlib::write_text(path, R"({"vandrelCustomApiKeyId": "c1"})");
    auto refused = channel_picker_store_online_key_choice(*store, path, chosen);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "本地 API Key 已选择，不能恢复线上 Key");
    testlib::write_text(path, R"({"codexAppPath": "/opt/codex"})");
    EXPECT_EQ(channel_picker_store_online_key_choice(*store, path, chosen), 7u);
    auto stored = OJson::parse(testlib::read_text(path));
    EXPECT_EQ(stored["vandrelApiKeyId"], 7);
    EXPECT_EQ(stored["vandrelApiKeyName"], "work");
    EXPECT_EQ(stored["vandrelApiKeyMasked"], "sk-…77");
    EXPECT_EQ(stored["codexAppPath"], "/opt/codex");  // the rest of the file is kept
}

TEST_F(CatalogLoad, RouteChoiceLoadsOnlyForACompletedVendorSetup) {
    ChannelCatalog c = make_catalog();
    settings::RelayProfile relay = settings::settings_active_relay_profile(home.loaded());
    // "keep", the model sent, or "!" and the refusal.
    auto route = [&](settings::BackendSettings s, std::string model) -> std::string {
        auto r = rt.block_on_for_tests(channel_picker_resolve_route(c, std::move(s), relay, std::move(model), home.codex_home(),
                                                          std::nullopt));
        if (!r) return "!" + r.error().error.message();
        return r->value_or("keep");
    };
    settings::BackendSettings s = home.loaded();
    s.vandrelOnboardingCompleted = false;
    EXPECT_EQ(route(s, "whatever"), "keep");
    // An aggregate member on the vendor relay while another relay is active:
    // nothing is loaded and the vendor key goes nowhere.
    settings::BackendSettings other = home.loaded();
    other.activeRelayId = "other";
    EXPECT_EQ(route(other, "whatever"), "keep");
    EXPECT_EQ(vendor().requests().size(), 0u);

    EXPECT_EQ(route(home.loaded(), "gpt-fake"), "keep");
    EXPECT_EQ(route(home.loaded(), "pinned/gpt-fake"), "gpt-fake");
    EXPECT_EQ(route(home.loaded(), "cc/claude-fake"), "cc/claude-fake");
    EXPECT_EQ(route(home.loaded(), "claude-fake"), "!该模型没有可用默认渠道，请先选择渠道");
    relay.hiddenChannels = "cc";
    EXPECT_EQ(route(home.loaded(), "cc/claude-fake"), "!该模型没有可用默认渠道，请先选择渠道");
    EXPECT_EQ(count("/v1/model-channels"), 1u);  // one load served them all
}

}  // namespace
}  // namespace vv::channels
