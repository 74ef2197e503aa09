#include "service/client_bootstrap_requests.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <thread>

#include "service/transport_fixture.h"

namespace vv::service {
namespace {

using nlohmann::json;
using testlib::transport_peers;

template <class T>
T run(Task<T> task) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return f.get();
}

std::string base() { return transport_peers().http_base(); }

json credential_answer(const std::string& base_url = "https://gw.example") {
    return {{"success", true},
            {"data", {{"user", {{"id", 9}, {"name", "N"}}}, {"credential", {{"apiKey", "sk-live"}, {"baseUrl", base_url}}}}}};
}

void script_credential(int status, const json& body, int delay_ms = 0) {
    transport_peers().script({{"method", "POST"}, {"path", "/api/desktop/bootstrap/credential"}, {"status", status},
                              {"headers", {{"content-type", "application/json"}}},
                              {"body", body.is_string() ? body : json(body.dump())}, {"headDelayMs", delay_ms}});
}

// The API route clients a request is handed, fresh for each.
std::shared_ptr<ApiClients> clients() { return std::make_shared<ApiClients>(); }

TEST(VerifyDesktopCredential, RefusesBeforeAnyTraffic) {
    transport_peers().reset();
    auto blank = run(verify_desktop_credential(base(), "  ", 0));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "access token 不能为空");
    auto zero = run(verify_desktop_credential("not a url", "tok", 0));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "API Key ID 不合法");
    auto http_remote = run(verify_desktop_credential("http://10.0.0.1", "tok", 1));
    ASSERT_FALSE(http_remote);
    EXPECT_EQ(http_remote.error().message(), "服务地址必须使用 HTTPS；本地开发仅允许 localhost HTTP");
    EXPECT_TRUE(transport_peers().requests().empty());
}

TEST(VerifyDesktopCredential, SendsTheExchangeAndChecksTheAnswer) {
    auto& peers = transport_peers();
    peers.reset();
    script_credential(200, credential_answer());
    auto ok = run(verify_desktop_credential(base() + "/console/?x=1#f", "  tok", 7));
    ASSERT_TRUE(ok) << ok.error().chain_text();
    EXPECT_EQ(ok->user.id, "9");
    EXPECT_EQ(ok->credential.apiKey, "sk-live");
    auto reqs = peers.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["url"], "/api/desktop/bootstrap/credential");
    EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer   tok");
    EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(reqs[0]["headers"]["user-agent"], "VerorirOveruz/DesktopBootstrap");
    EXPECT_EQ(reqs[0]["body"], R"({"apiKeyId":7})");

    struct Case {
        int status;
        json body;
        const char* error;
    };
    const Case cases[] = {
        {401, json{{"success", false}, {"error", {{"message", "登录已失效"}}}}, "登录已失效"},
        {401, json{{"success", false}, {"error", {{"message", "   "}}}}, "服务端请求失败：HTTP 401 Unauthorized"},
        {401, json{{"success", false}}, "服务端请求失败：HTTP 401 Unauthorized"},
        {200, json{{"success", false}}, "服务端请求失败：HTTP 200 OK"},
        {200, json{{"success", true}}, "服务端响应缺少 data 字段"},
        {502, json("<html>Bad Gateway</html>"), "服务端响应不是有效 JSON（HTTP 502 Bad Gateway）"},
        {200, credential_answer("http://gw.example"), "服务地址必须使用 HTTPS；本地开发仅允许 localhost HTTP"},
    };
    for (const auto& c : cases) {
        script_credential(c.status, c.body);
        auto r = run(verify_desktop_credential(base(), "tok", 7));
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
    auto refused = run(verify_desktop_credential("http://127.0.0.1:1", "tok", 7));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Vandrel 登录校验连接失败，请检查网络后重试");
    EXPECT_NE(refused.error().cause(), nullptr);
}

TEST(VerifyDesktopCredential, TokenIsNotCarriedOverARedirect) {
    auto& peers = transport_peers();
    peers.reset();
    peers.script({{"method", "POST"}, {"path", "/api/desktop/bootstrap/credential"}, {"status", 307},
                  {"headers", {{"location", peers.https_base() + "/echo"}}}, {"body", "moved"}});
    auto r = run(verify_desktop_credential(base(), "secret-token", 7));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "服务端响应不是有效 JSON（HTTP 307 Temporary Redirect）");
    for (auto& req : peers.requests()) EXPECT_EQ(req["kind"], "http");
}

TEST(VerifyDesktopCredential, EightSecondLimit) {
    // The service would answer well, but only long after any limit: the time-out's
    // own answer shows the limit ended the wait.
    script_credential(200, credential_answer(), 600000);
    auto t0 = std::chrono::steady_clock::now();
    auto r = run(verify_desktop_credential(base(), "tok", 7));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Vandrel 登录校验超时，请检查网络后重试");
    EXPECT_GE(took, std::chrono::milliseconds(7900));
    std::printf("credential check gave up after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(GatewayBasePath, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"/", ""}, {"/v1", ""}, {"/v1/", ""}, {"/api/v1/", "/api"}, {"/api", "/api"},
        {"/v1/v1", ""}, {"/v1x", "/v1x"}, {"/api//", "/api"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(gateway_base_path(in), out) << in;
}

json catalog_answer(json items) { return {{"code", 0}, {"data", {{"items", std::move(items)}, {"extra", 1}}}}; }

void script_gateway(const std::string& path, int status, const json& body, const char* method = nullptr) {
    json s = {{"path", path}, {"status", status}, {"body", body.is_string() ? body : json(body.dump())}};
    if (method) s["method"] = method;
    transport_peers().script(s);
}

TEST(ChannelCatalog, RequestShapes) {
    auto& peers = transport_peers();
    struct Case {
        std::string gateway_path;
        bool refresh;
        const char* method;
        const char* url;
    };
    const Case cases[] = {
        {"/v1", false, "GET", "/v1/model-channels?include_stats=false"},
        {"/v1/", false, "GET", "/v1/model-channels?include_stats=false"},
        {"", false, "GET", "/v1/model-channels?include_stats=false"},
        {"/api/v1/?q=1#f", false, "GET", "/api/v1/model-channels?include_stats=false"},
        {"/v1", true, "POST", "/v1/model-channels/refresh"},
    };
    for (const auto& c : cases) {
        peers.reset();
        script_gateway("/v1/model-channels", 200, catalog_answer(json::array()));
        script_gateway("/api/v1/model-channels", 200, catalog_answer(json::array()));
        script_gateway("/v1/model-channels/refresh", 200, catalog_answer(json::array()), "POST");
        auto r = run(fetch_channel_catalog(clients(), base() + c.gateway_path, " sk-x", c.refresh));
        ASSERT_TRUE(r) << c.gateway_path << ": " << r.error().chain_text();
        auto reqs = peers.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["method"], c.method) << c.gateway_path;
        EXPECT_EQ(reqs[0]["url"], c.url) << c.gateway_path;
        EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer  sk-x");
        EXPECT_EQ(reqs[0]["headers"]["user-agent"], "VerorirOveruz/ChannelCatalog");
        EXPECT_EQ(reqs[0]["body"], "");
    }
    peers.reset();
    auto with_user = run(fetch_channel_catalog(clients(), "http://user@127.0.0.1:1/v1", "k", false));
    ASSERT_FALSE(with_user);
    EXPECT_EQ(with_user.error().message(), "模型网关地址不能包含凭据");
    auto blank_key = run(fetch_channel_catalog(clients(), base(), " ", false));
    EXPECT_EQ(blank_key.error().message(), "Vandrel API Key 不可用");
    auto blank_url = run(fetch_channel_catalog(clients(), "", "k", false));
    EXPECT_EQ(blank_url.error().message(), "服务地址不是合法 URL");
    EXPECT_TRUE(peers.requests().empty());
}

TEST(ChannelCatalog, AnswerChecks) {
    const std::string url = base() + "/v1/model-channels?include_stats=false";
    struct Case {
        int status;
        json body;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {200, catalog_answer(json::array()), ""},
        {200, catalog_answer({{{"model", "m"}, {"routed_model", "m"}}}), ""},
        {200, catalog_answer({{{"model", "m"}, {"route_key", "hk"}, {"routed_model", "hk/m"}}}), ""},
        {200, catalog_answer({{{"model", "m"}, {"route_key", "hk"}, {"routed_model", "m"}}}), "渠道模型格式不合法"},
        {200, catalog_answer({{{"model", ""}, {"routed_model", ""}}}), "渠道模型格式不合法"},
        {200, catalog_answer({{{"model", 5}, {"routed_model", ""}}}), "渠道模型格式不合法"},
        {200, json{{"code", 0}, {"data", nullptr}}, "渠道目录格式不合法"},
        {200, json{{"code", 0}, {"data", {{"items", {}}}}}, "渠道目录格式不合法"},
        {200, json{{"code", 0}}, "模型目录响应缺少 data 字段"},
        {200, json{{"code", 1}, {"data", {{"items", json::array()}}}}, "模型目录查询失败（" + url + "，HTTP 200 OK）"},
        {200, json{{"code", 0.0}, {"data", {{"items", json::array()}}}}, "模型目录查询失败（" + url + "，HTTP 200 OK）"},
        {503, catalog_answer(json::array()), "模型目录查询失败（" + url + "，HTTP 503 Service Unavailable）"},
        {502, json("<html>"), "模型目录响应不是有效 JSON（" + url + "，HTTP 502 Bad Gateway）"},
    };
    for (const auto& c : cases) {
        script_gateway("/v1/model-channels", c.status, c.body);
        auto r = run(fetch_channel_catalog(clients(), base() + "/v1", "k", false));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.body.dump() << ": " << r.error().chain_text();
            EXPECT_EQ((*r)["items"], c.body["data"]["items"]);
            EXPECT_EQ((*r)["extra"], 1);
            continue;
        }
        ASSERT_FALSE(r) << c.body.dump();
        EXPECT_EQ(r.error().message(), c.error) << c.body.dump();
    }
}

json monitor_answer(int bins, bool refreshed = true) {
    return {{"code", 0},
            {"data",
             {{"items", {{{"model", "m"}, {"bins", json(std::vector<int>(bins, 0))}}}},
              {"bucket_seconds", 60},
              {"source", "channel_monitor"},
              {"window_seconds", 1800},
              {"cache_refreshed", refreshed}}}};
}

TEST(ChannelMonitor, RequestShapesAndChecks) {
    auto& peers = transport_peers();
    struct Shape {
        std::uint8_t window;
        bool force;
        const char* url;
    };
    const Shape shapes[] = {
        {5, false, "/v1/model-channels/stats"},
        {5, true, "/v1/model-channels/stats?force_refresh=true"},
        {30, false, "/v1/model-channels/stats?window_minutes=30&source=channel_monitor"},
        {30, true, "/v1/model-channels/stats?window_minutes=30&source=channel_monitor&force_refresh=true"},
    };
    for (const auto& s : shapes) {
        peers.reset();
        script_gateway("/api/v1/model-channels/stats", 200, monitor_answer(30));
        auto r = run(fetch_channel_monitor_stats(clients(), base() + "/api/v1?x#y", "k", s.window, s.force));
        if (!r) ADD_FAILURE() << r.error().chain_text();
        ASSERT_TRUE(r) << s.url << ": " << r.error().chain_text();
        auto req = peers.requests().at(0);
        EXPECT_EQ(req["url"], std::string("/api") + s.url);
        EXPECT_EQ(req["headers"]["user-agent"], "VerorirOveruz/ChannelStats");
        EXPECT_EQ(req["headers"].contains("cache-control"), s.force);
        if (s.force) {
            EXPECT_EQ(req["headers"]["cache-control"], "no-cache, no-store");
        }
    }
    peers.reset();
    auto window = run(fetch_channel_monitor_stats(clients(), "", "", 15, false));
    EXPECT_EQ(window.error().message(), "监控时间范围只能是 5 或 30 分钟");

    struct Case {
        std::uint8_t window;
        bool force;
        int status;
        json body;
        const char* error;
    };
    json bucket = monitor_answer(30);
    bucket["data"]["bucket_seconds"] = 60.0;
    json source = monitor_answer(30);
    source["data"]["source"] = "other";
    json seconds = monitor_answer(30);
    seconds["data"]["window_seconds"] = "1800";
    json no_refresh = monitor_answer(30);
    no_refresh["data"].erase("cache_refreshed");
    const Case cases[] = {
        {30, false, 200, monitor_answer(29), "网关尚未提供完整的 30 分钟监控数据"},
        {5, false, 200, monitor_answer(29), nullptr},
        {5, false, 200, bucket, "渠道监控格式不合法"},
        {30, false, 200, source, "网关尚未提供与官网同源的渠道监控，请先升级后台"},
        {30, false, 200, seconds, "网关尚未提供完整的 30 分钟监控数据"},
        {5, true, 200, no_refresh, "网关尚未支持强制刷新监控，请先升级后台"},
        {5, false, 200, json{{"code", 0}}, "渠道监控响应缺少 data"},
        {5, false, 500, monitor_answer(30), "渠道监控查询失败（HTTP 500 Internal Server Error）"},
        {5, false, 200, json("nope"), "渠道监控响应不是有效 JSON"},
    };
    for (const auto& c : cases) {
        script_gateway("/v1/model-channels/stats", c.status, c.body);
        auto r = run(fetch_channel_monitor_stats(clients(), base(), "k", c.window, c.force));
        if (!c.error) {
            EXPECT_TRUE(r) << c.body.dump();
            continue;
        }
        ASSERT_FALSE(r) << c.body.dump();
        EXPECT_EQ(r.error().message(), c.error) << c.body.dump();
    }
    auto refused = run(fetch_channel_monitor_stats(clients(), "http://127.0.0.1:1", "k", 5, false));
    EXPECT_EQ(refused.error().message(), "渠道监控连接失败");
}

TEST(ChannelCatalog, WithOnlineKey) {
    auto& peers = transport_peers();
    peers.reset();
    // The credential names a gateway on this fake; an override wins when not blank.
    script_credential(200, credential_answer(base() + "/v1"));
    script_gateway("/v1/model-channels", 200, catalog_answer(json::array()));
    script_gateway("/other/v1/model-channels", 200, catalog_answer({{{"model", "x"}, {"routed_model", "x"}}}));
    auto via_credential =
        run(fetch_channel_catalog_with_online_key(clients(), base(), "tok", 3, std::string("  "), false));
    ASSERT_TRUE(via_credential) << via_credential.error().chain_text();
    EXPECT_TRUE((*via_credential)["items"].empty());
    auto via_override =
        run(fetch_channel_catalog_with_online_key(clients(), base(), "tok", 3, base() + "/other", false));
    ASSERT_TRUE(via_override) << via_override.error().chain_text();
    EXPECT_EQ((*via_override)["items"].size(), 1u);
    for (auto& r : peers.requests())
        if (r["url"].get<std::string>().find("model-channels") != std::string::npos) {
            EXPECT_EQ(r["headers"]["authorization"], "Bearer sk-live");
        }
}

}  // namespace
}  // namespace vv::service

namespace vv::service {
namespace {

TEST(ChannelCatalog, GatewayFetchWithLocalOrOnlineKey) {
    auto& peers = transport_peers();
    testlib::ScopedHome home;
    peers.reset();
    script_gateway("/v1/model-channels", 200, catalog_answer(json::array()));
    ChannelCatalogFetch in;
    in.use_local_key = true;
    in.settings = settings::settings_default();
    in.vendor_relay.id = "local-relay";
    in.vendor_relay.apiKey = "sk-local";
    in.vendor_relay.upstreamBaseUrl = base() + "/v1";
    in.credentials_path = home.path() / "credentials.enc";
    in.codex_home = home.path() / ".codex";
    auto local = run(channel_catalog_gateway_fetch(clients(), in));
    ASSERT_TRUE(local) << local.error().chain_text();
    EXPECT_EQ(peers.requests().at(0)["headers"]["authorization"], "Bearer sk-local");

    in.vendor_relay.upstreamBaseUrl = "";
    auto blank = run(channel_catalog_gateway_fetch(clients(), in));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "服务地址不是合法 URL");

    in.use_local_key = false;
    auto no_id = run(channel_catalog_gateway_fetch(clients(), in));
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().message(), "缺少线上 API Key ID");

    // Online: the relay's gateway address overrides the credential's.
    peers.reset();
    script_credential(200, credential_answer("https://gw.unreachable.example"));
    script_gateway("/v1/model-channels", 200, catalog_answer(json::array()));
    in.online_api_key_id = 5;
    in.service_base_url = base();
    in.access_token = "tok";
    in.vendor_relay.upstreamBaseUrl = base();
    auto online = run(channel_catalog_gateway_fetch(clients(), in));
    ASSERT_TRUE(online) << online.error().chain_text();
}

}  // namespace
}  // namespace vv::service
