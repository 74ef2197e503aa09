#include "service/api_transport.h"

#include <shared_mutex>

#include <gtest/gtest.h>

#include "service/guarded.h"
#include "service/transport_fixture.h"
#include "common/text.h"

namespace vv::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testlib::ScopedHome;
using testlib::transport_peers;

struct Fetched {
    int status = 0;
    json body;
};

Result<Fetched> fetch(const http::Client& c, http::Request r) {
    auto ex = c.send(std::move(r));
    auto head = http::wait_head(ex, 20s);
    if (!head) return fail(head.error().error);
    auto body = http::wait_body_for_tests(ex, 1 << 20, 20s);
    if (!body) return fail(body.error().error);
    return Fetched{head->status, json::parse(*body, nullptr, false)};
}

TEST(ApiTransport, EmbeddedAssetParses) {
    auto c = api_transport_parse_builtin_config(api_transport_embedded_config());
    ASSERT_TRUE(c) << c.error().chain_text();
    EXPECT_EQ(c->allowed_hosts.size(), 6u);
    ASSERT_EQ(c->routes.size(), 2u);
    EXPECT_EQ(c->routes[0].id, "hk");
    EXPECT_EQ(c->routes[1].id, "us");
    for (const auto& r : c->routes) {
        EXPECT_EQ(r.password.size(), 43u);
        EXPECT_TRUE(text::starts_with(r.proxy_url, "https://")) << r.proxy_url;
        EXPECT_TRUE(text::ends_with(r.proxy_url, ":18443")) << r.proxy_url;
    }
    EXPECT_TRUE(http::Client::build([&] {
        http::ClientConfig cfg;
        cfg.extra_root_pems = {c->proxy_ca_pem};
        return cfg;
    }()));
    EXPECT_FALSE(api_transport_parse_builtin_config(R"({"allowed_hosts": []})"));
    EXPECT_FALSE(api_transport_parse_builtin_config(
        R"({"allowed_hosts": [], "routes": [{"id": "x"}], "proxy_ca_pem": ""})"));
}

TEST(ApiTransport, UrlEligibility) {
    transport_peers();
    struct Case {
        const char* url;
        bool eligible;
    };
    const Case cases[] = {
        {"https://api-a.test/v1/responses", true},
        {"https://API-A.test:443/x?y", true},
        {"https://api-a.test", true},
        {"https://gw.api-a.test/", true},
        {"http://api-a.test/", false},
        {"https://api-a.test:8443/", false},
        {"https://user@api-a.test/", false},
        {"https://:pw@api-a.test/", false},
        {"https://sub.api-b.test/", false},
        {"https://test/", false},
        {"https://api-a.test.evil/", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(api_transport_url_eligible(c.url), c.eligible) << c.url;
}

TEST(ApiTransport, RouteChoiceFile) {
    transport_peers();
    testlib::TempDir dir;
    auto file = dir / "api-route.json";
    struct Case {
        std::optional<std::string> content;  // none: no file
        const char* route;                   // nullptr: fails
        const char* error;
        bool cause;
    };
    const Case cases[] = {
        {std::nullopt, "default", nullptr, false},
        {R"({"routeId":"hk"})", "hk", nullptr, false},
        {R"({"routeId":"default","extra":[1,2]})", "default", nullptr, false},
        {R"(["us"])", "us", nullptr, false},
        {R"({"routeId":"nowhere"})", nullptr, "API 线路设置无效", false},
        {R"({"routeId":" hk"})", nullptr, "API 线路设置无效", false},
        {R"({"routeId":"HK"})", nullptr, "API 线路设置无效", false},
        {R"({})", nullptr, "API 线路设置无效", true},
        {R"({"routeId":1})", nullptr, "API 线路设置无效", true},
        {R"({"routeId":"hk","routeId":"us"})", nullptr, "API 线路设置无效", true},
        {"{oops", nullptr, "API 线路设置无效", true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file);
        if (c.content) testlib::write_text(file, *c.content);
        auto r = api_route_parse(file);
        if (c.route) {
            ASSERT_TRUE(r) << c.content.value_or("<none>") << ": " << r.error().chain_text();
            EXPECT_EQ(*r, c.route);
        } else {
            ASSERT_FALSE(r) << c.content.value_or("<none>");
            EXPECT_EQ(r.error().message(), c.error);
            EXPECT_EQ(r.error().cause() != nullptr, c.cause) << c.content.value_or("") << r.error().chain_text();
        }
    }
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    auto dir_result = api_route_parse(file);
    ASSERT_FALSE(dir_result);
    EXPECT_EQ(dir_result.error().message(), "API 线路设置读取失败");
    EXPECT_EQ(dir_result.error().cause(), nullptr);
    auto missing = api_route_parse(dir / "missing" / "api-route.json");
    ASSERT_TRUE(missing);
    ASSERT_EQ(*missing, "default");
}

TEST(ApiTransport, BuildAndRouteClientErrors) {
    transport_peers();
    auto unknown = api_transport_build_client("ua", "nowhere");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "API 线路不存在");
    auto bad_proxy = api_transport_build_client("ua", "broken");
    ASSERT_FALSE(bad_proxy);
    EXPECT_EQ(bad_proxy.error().message(), "API 代理设置无效");
    EXPECT_NE(bad_proxy.error().cause(), nullptr);
    auto bad_ua = api_transport_build_client("bad\x01ua", "hk");
    ASSERT_FALSE(bad_ua);
    EXPECT_EQ(bad_ua.error().message(), "API 线路初始化失败");
    EXPECT_NE(bad_ua.error().cause(), nullptr);

    // The route is checked before the URL.
    ApiClients clients;
    auto r1 = clients.route_client("ua", "http://elsewhere/", "nowhere");
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().message(), "API 线路不存在");
    auto r2 = clients.route_client("ua", "http://elsewhere/", "default");
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "此地址不支持 API 代理线路");
}

TEST(ApiTransport, RouteClientCache) {
    ScopedHome home;
    transport_peers();
    ApiClients clients;
    const std::string url = "https://api-a.test/v1/models";
    auto a = clients.route_client("  Agent/1 ", url, "hk");
    auto b = clients.route_client("Agent/1", url, "hk");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->same_pool(*b));
    auto blank = clients.route_client(" \t", url, "hk");
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->config().user_agent, "VerorirOveruz");
    EXPECT_EQ(clients.size(), 2u);
    auto log = testlib::read_text(home.data_dir() / "vandrel-vivaze.log");
    size_t events = 0;
    for (size_t p = log.find("api_transport.client"); p != std::string::npos; p = log.find("api_transport.client", p + 1))
        ++events;
    EXPECT_EQ(events, 2u);  // misses only
    EXPECT_NE(log.find("route=hk"), std::string::npos);
    EXPECT_NE(log.find("host=api-a.test"), std::string::npos);

    // Filling the cache to 24 entries, a 25th key empties it first.
    for (int i = clients.size(); i < 24; ++i)
        ASSERT_TRUE(clients.route_client("fill/" + std::to_string(i), url, "default"));
    EXPECT_EQ(clients.size(), 24u);
    auto held = *a;
    ASSERT_TRUE(clients.route_client("the-25th", url, "default"));
    EXPECT_EQ(clients.size(), 1u);
    auto again = clients.route_client("Agent/1", url, "hk");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->same_pool(held));  // rebuilt; the handle given out earlier still works
    EXPECT_EQ(held.config().user_agent, "Agent/1");

    // Another set of clients keeps its own: nothing built above is shared with it.
    ApiClients other;
    EXPECT_EQ(other.size(), 0u);
    auto theirs = other.route_client("Agent/1", url, "hk");
    ASSERT_TRUE(theirs);
    EXPECT_FALSE(theirs->same_pool(*again));
    EXPECT_EQ(clients.size(), 2u);
}

TEST(ApiTransport, ClientForUrlReadsTheRouteFileOnlyForEligibleUrls) {
    ScopedHome home;
    transport_peers();
    std::filesystem::create_directories(home.data_dir());
    testlib::write_text(home.data_dir() / "api-route.json", "{broken");
    ApiClients clients;
    auto direct = clients.client_for_url("", "http://127.0.0.1:1/x");
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->config().user_agent, "VerorirOveruz/2.1.19");
    EXPECT_EQ(direct->config().max_redirects, 10u);
    auto routed = clients.client_for_url("ua", "https://api-a.test/x");
    ASSERT_FALSE(routed);
    EXPECT_EQ(routed.error().message(), "API 线路设置无效");
    testlib::write_text(home.data_dir() / "api-route.json", R"({"routeId":"hk"})");
    auto hk = clients.client_for_url("ua", "https://api-a.test/x");
    ASSERT_TRUE(hk);
    ASSERT_TRUE(hk->config().https_proxy);
    EXPECT_EQ(hk->config().max_redirects, 0u);
}

TEST(ApiTransport, RouteClientReachesTheGatewayThroughItsProxy) {
    ScopedHome home;
    auto& peers = transport_peers();
    peers.reset();
    // A bogus system proxy must not matter: a listed route uses its own proxy only.
    testlib::ScopedEnv env("HTTPS_PROXY", "http://127.0.0.1:1");
    ApiClients clients;
    auto c = clients.route_client("", "https://api-a.test/echo", "hk");
    ASSERT_TRUE(c);
    auto f = fetch(*c, http::Request("GET", "https://api-a.test/echo"));
    ASSERT_TRUE(f) << f.error().chain_text();
    EXPECT_EQ(f->status, 200);
    EXPECT_EQ(f->body["headers"]["user-agent"], "VerorirOveruz");
    auto connects = peers.connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["authorized"], true);
    EXPECT_EQ(connects[0]["target"], "api-a.test:443");

    // No redirect is followed: the 3xx reaches the caller.
    auto moved = fetch(*c, http::Request("GET", "https://api-a.test/redirect?code=302&to=%2Fecho"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 302);

    // A direct client follows redirects and sends its default user agent.
    auto direct = api_transport_direct_client("");
    ASSERT_TRUE(direct);
    std::string base = peers.http_base();
    auto followed = fetch(*direct, http::Request("GET", base + "/redirect?code=302&to=%2Fecho"));
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body["headers"]["user-agent"], "VerorirOveruz/2.1.19");
}

TEST(Guarded, BrokenAfterAnExceptionWhileHeld) {
    Guarded<int> g;
    {
        auto a = g.lock();
        ASSERT_TRUE(a);
        **a = 5;
    }
    try {
        auto a = g.lock();
        throw std::runtime_error("while holding");
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(g.lock());
    Guarded<int, std::shared_mutex> rw;
    EXPECT_TRUE(rw.lock_shared());
    try {
        auto a = rw.lock_shared();
        throw std::runtime_error("while reading");
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(rw.lock());
    EXPECT_FALSE(rw.lock_shared());
}

}  // namespace
}  // namespace vv::service
