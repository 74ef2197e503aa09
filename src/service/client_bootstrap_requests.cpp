#include "service/client_bootstrap_requests.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "http/awaitable.h"
#include "http/status.h"
#include "service/api_transport.h"
#include "service/client_bootstrap.h"

namespace vv::service {

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

constexpr std::size_t kServiceBodyLimit = 4 << 20;
constexpr std::size_t kGatewayBodyLimit = 16 << 20;
constexpr auto kCredentialLimit = 8s;
constexpr auto kCatalogLimit = 18s;
constexpr auto kMonitorLimit = 12s;

const char* kLoginTimeout = "Vandrel 登录校验超时，请检查网络后重试";

template <class T>
Result<T> envelope_data(Result<ApiEnvelope<T>> envelope, int status) {
    if (!envelope)
        return fail(std::move(envelope.error()).context(
            fmt::format("服务端响应不是有效 JSON（HTTP {}）", http::status_text(status))));
    bool ok = status >= 200 && status <= 299 && envelope->success != false;
    if (!ok) {
        if (envelope->error && !text::is_blank(envelope->error->message)) return fail(envelope->error->message);
        return fail(fmt::format("服务端请求失败：HTTP {}", http::status_text(status)));
    }
    if (!envelope->data) return fail("服务端响应缺少 data 字段");
    return std::move(*envelope->data);
}

bool is_integer(const Json& v, std::int64_t n) {
    if (v.is_number_unsigned()) return n >= 0 && v.get<std::uint64_t>() == std::uint64_t(n);
    if (v.is_number_integer()) return v.get<std::int64_t>() == n;
    return false;
}

std::string member_text(const Json& item, const char* key) {
    if (!item.is_object()) return {};
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The gateway address checked and turned into a request URL.
Result<http::Url> gateway_url(std::string_view address, std::string_view suffix) {
    auto url = client_bootstrap_parse_service_url(address);
    if (!url) return url;
    if (url->has_credentials()) return fail("模型网关地址不能包含凭据");
    url->set_path(gateway_base_path(url->path()) + std::string(suffix));
    url->set_query(std::nullopt);
    url->set_fragment(std::nullopt);
    return url;
}

struct Answer {
    int status = 0;
    std::string body;
};

}  // namespace

std::string gateway_base_path(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    while (path.ends_with("/v1")) path.remove_suffix(3);
    return std::string(path);
}

Result<DesktopBootstrap> client_bootstrap_envelope_bootstrap(std::string_view body, int status) {
    return envelope_data(read_bootstrap_envelope(body), status);
}

Result<DesktopBootstrapOptions> client_bootstrap_envelope_bootstrap_options(std::string_view body, int status) {
    return envelope_data(read_bootstrap_options_envelope(body), status);
}

Task<Result<DesktopBootstrapOptions>> client_bootstrap_read_bootstrap_options(http::Exchange& ex, int status) {
    auto body = co_await http::async_body(ex, kServiceBodyLimit);
    if (!body) co_return std::unexpected(body.error().error);
    co_return client_bootstrap_envelope_bootstrap_options(*body, status);
}

Status client_bootstrap_validate_credential(const DesktopBootstrap& b) {
    if (text::is_blank(b.user.id)) return fail("用户信息缺少 ID");
    if (text::is_blank(b.credential.apiKey)) return fail("服务端没有返回可用的 API Key");
    if (b.credential.protocol != RelayProtocol::Responses) return fail("Vandrel 桌面初始化当前只支持 Responses 协议");
    if (auto u = client_bootstrap_parse_service_url(b.credential.baseUrl); !u) return std::unexpected(u.error());
    return {};
}

namespace {

Task<Result<DesktopBootstrap>> credential_exchange(http::Client client, std::string url, std::string token,
                                                   std::uint64_t key_id) {
    http::Request req("POST", std::move(url));
    req.bearer(token);
    req.set_header("Content-Type", "application/json");
    req.body = Json{{"apiKeyId", key_id}}.dump();
    req.timeout = kCredentialLimit;
    auto ex = client.send(std::move(req));
    auto head = co_await http::async_head(ex);
    if (!head) {
        if (head.error().is_timeout()) co_return fail(kLoginTimeout);
        co_return fail(std::move(head.error().error).context("Vandrel 登录校验连接失败，请检查网络后重试"));
    }
    auto body = co_await http::async_body(ex, kServiceBodyLimit);
    if (!body) {
        if (body.error().is_timeout()) co_return fail(kLoginTimeout);
        co_return std::unexpected(body.error().error);
    }
    auto data = client_bootstrap_envelope_bootstrap(*body, head->status);
    if (!data) co_return data;
    if (auto st = client_bootstrap_validate_credential(*data); !st) co_return std::unexpected(st.error());
    co_return data;
}

}  // namespace

Task<Result<DesktopBootstrap>> verify_desktop_credential(std::string base_url, std::string access_token,
                                                         std::uint64_t api_key_id) {
    using namespace asio::experimental::awaitable_operators;
    if (text::is_blank(access_token)) co_return fail("access token 不能为空");
    if (api_key_id == 0) co_return fail("API Key ID 不合法");
    auto endpoint = client_bootstrap_service_endpoint(base_url, kBootstrapCredentialPath);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    auto client = api_transport_direct_client("VerorirOveruz/DesktopBootstrap");
    if (!client) co_return std::unexpected(client.error());
    asio::steady_timer limit(co_await asio::this_coro::executor, kCredentialLimit);
    auto exchange = credential_exchange(std::move(*client), endpoint->href(), std::move(access_token), api_key_id);
    auto r = co_await (std::move(exchange) || limit.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return fail(kLoginTimeout);
    co_return std::move(std::get<0>(r));
}

Task<Result<Json>> fetch_channel_catalog(std::shared_ptr<ApiClients> clients, std::string gateway, std::string api_key,
                                         bool refresh) {
    if (text::is_blank(api_key)) co_return fail("Vandrel API Key 不可用");
    auto url = gateway_url(gateway, refresh ? "/v1/model-channels/refresh" : "/v1/model-channels");
    if (!url) co_return std::unexpected(url.error());
    if (!refresh) url->set_query("include_stats=false");
    const std::string href = url->href();
    auto client = clients->client_for_url("VerorirOveruz/ChannelCatalog", href);
    if (!client) co_return std::unexpected(client.error());
    http::Request req(refresh ? "POST" : "GET", href);
    req.bearer(api_key);
    req.timeout = kCatalogLimit;
    auto ex = client->send(std::move(req));
    auto head = co_await http::async_head(ex);
    if (!head) {
        if (head.error().is_timeout()) co_return fail("模型网关请求超时，请点击刷新重试");
        co_return fail(std::move(head.error().error).context("模型网关连接失败，请检查网络后重试"));
    }
    const int status = head->status;
    auto body = co_await http::async_body(ex, kGatewayBodyLimit);
    if (!body) {
        if (body.error().is_timeout()) co_return fail("模型网关响应超时，请点击刷新重试");
        co_return fail(std::move(body.error().error)
                           .context(fmt::format("模型目录响应不是有效 JSON（{}，HTTP {}）", href, http::status_text(status))));
    }
    auto doc = json::parse(*body);
    if (!doc)
        co_return fail(std::move(doc.error())
                           .context(fmt::format("模型目录响应不是有效 JSON（{}，HTTP {}）", href, http::status_text(status))));
    bool code_ok = doc->is_object() && doc->contains("code") && is_integer((*doc)["code"], 0);
    if (status < 200 || status > 299 || !code_ok)
        co_return fail(fmt::format("模型目录查询失败（{}，HTTP {}）", href, http::status_text(status)));
    if (!doc->contains("data")) co_return fail("模型目录响应缺少 data 字段");
    Json data = std::move((*doc)["data"]);
    if (!data.is_object() || !data.contains("items") || !data["items"].is_array()) co_return fail("渠道目录格式不合法");
    for (const auto& item : data["items"]) {
        std::string model = member_text(item, "model");
        std::string route_key = member_text(item, "route_key");
        std::string routed = member_text(item, "routed_model");
        std::string expected = route_key.empty() ? model : route_key + "/" + model;
        if (model.empty() || routed != expected) co_return fail("渠道模型格式不合法");
    }
    co_return data;
}

Task<Result<Json>> fetch_channel_monitor_stats(std::shared_ptr<ApiClients> clients, std::string gateway,
                                               std::string api_key, std::uint8_t window, bool force_refresh) {
    if (window != 5 && window != 30) co_return fail("监控时间范围只能是 5 或 30 分钟");
    if (text::is_blank(api_key)) co_return fail("Vandrel API Key 不可用");
    auto url = gateway_url(gateway, "/v1/model-channels/stats");
    if (!url) co_return std::unexpected(url.error());
    std::string query = window == 30 ? "window_minutes=30&source=channel_monitor" : "";
    if (force_refresh) query += std::string(query.empty() ? "" : "&") + "force_refresh=true";
    if (!query.empty()) url->set_query(query);
    const std::string href = url->href();
    auto client = clients->client_for_url("VerorirOveruz/ChannelStats", href);
    if (!client) co_return std::unexpected(client.error());
    http::Request req("GET", href);
    req.bearer(api_key);
    req.timeout = kMonitorLimit;
    if (force_refresh) req.set_header("Cache-Control", "no-cache, no-store");
    auto ex = client->send(std::move(req));
    auto head = co_await http::async_head(ex);
    if (!head) co_return fail(std::move(head.error().error).context("渠道监控连接失败"));
    const int status = head->status;
    auto body = co_await http::async_body(ex, kGatewayBodyLimit);
    if (!body) co_return fail(std::move(body.error().error).context("渠道监控响应不是有效 JSON"));
    auto doc = json::parse(*body);
    if (!doc) co_return fail(std::move(doc.error()).context("渠道监控响应不是有效 JSON"));
    bool code_ok = doc->is_object() && doc->contains("code") && is_integer((*doc)["code"], 0);
    if (status < 200 || status > 299 || !code_ok)
        co_return fail(fmt::format("渠道监控查询失败（HTTP {}）", http::status_text(status)));
    if (!doc->contains("data")) co_return fail("渠道监控响应缺少 data");
    Json data = std::move((*doc)["data"]);
    auto member = [&](const char* key) -> const Json* {
        if (!data.is_object()) return nullptr;
        auto it = data.find(key);
        return it == data.end() ? nullptr : &*it;
    };
    if (force_refresh) {
        const Json* refreshed = member("cache_refreshed");
        if (!refreshed || !refreshed->is_boolean() || !refreshed->get<bool>())
            co_return fail("网关尚未支持强制刷新监控，请先升级后台");
    }
    const Json* items = member("items");
    const Json* bucket = member("bucket_seconds");
    if (!items || !items->is_array() || !bucket || !is_integer(*bucket, 60)) co_return fail("渠道监控格式不合法");
    if (window == 30) {
        const Json* source = member("source");
        if (!source || !source->is_string() || *source != "channel_monitor")
            co_return fail("网关尚未提供与官网同源的渠道监控，请先升级后台");
        const Json* seconds = member("window_seconds");
        bool complete = seconds && is_integer(*seconds, 1800);
        for (const auto& item : *items) {
            auto bins = item.is_object() ? item.find("bins") : item.end();
            if (!item.is_object() || bins == item.end() || !bins->is_array() || bins->size() != 30) complete = false;
        }
        if (!complete) co_return fail("网关尚未提供完整的 30 分钟监控数据");
    }
    co_return data;
}

Task<Result<Json>> fetch_channel_catalog_with_online_key(std::shared_ptr<ApiClients> clients, std::string base_url,
                                                         std::string access_token, std::uint64_t api_key_id,
                                                         std::optional<std::string> gateway_override, bool refresh) {
    auto verified = co_await verify_desktop_credential(std::move(base_url), std::move(access_token), api_key_id);
    if (!verified) co_return std::unexpected(verified.error());
    std::string gateway = gateway_override && !text::is_blank(*gateway_override) ? *gateway_override
                                                                                  : verified->credential.baseUrl;
    std::string key = std::move(verified->credential.apiKey);
    verified.value() = DesktopBootstrap{};
    co_return co_await fetch_channel_catalog(std::move(clients), std::move(gateway), std::move(key), refresh);
}

}  // namespace vv::service
