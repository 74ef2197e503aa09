#include "service/api_transport.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "http/url.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "service/guarded.h"
#include "support/api_route.h"
#include "support/event_log.h"

namespace vv::service {

using namespace std::chrono_literals;

// Record readers (found by argument-dependent lookup).
Status read_json(const Json& v, BuiltinRoute& r) {
    static constexpr json::Field fields[] = {
        {"id", true}, {"name", true}, {"proxy_url", true}, {"username", true}, {"password", true}};
    return json::read_record(v, "BuiltinRoute", fields, [&](std::size_t i, const Json& f) -> Status {
        std::string* targets[] = {&r.id, &r.name, &r.proxy_url, &r.username, &r.password};
        return json::read_value(f, *targets[i]);
    });
}

Status read_json(const Json& v, BuiltinConfig& c) {
    static constexpr json::Field fields[] = {{"allowed_hosts", true}, {"routes", true}, {"proxy_ca_pem", true}};
    return json::read_record(v, "BuiltinConfig", fields, [&](std::size_t i, const Json& f) -> Status {
        switch (i) {
            case 0: return json::read_value(f, c.allowed_hosts);
            case 1: return json::read_value(f, c.routes);
            default: return json::read_value(f, c.proxy_ca_pem);
        }
    });
}

namespace {

constexpr std::string_view kRouteUserAgent = "VerorirOveruz";
constexpr std::string_view kDirectUserAgent = kApiTransportDirectUserAgent;
constexpr unsigned kDirectRedirectLimit = 10;

std::string route_user_agent(std::string_view given, std::string_view fallback) {
    std::string_view t = text::trim(given);
    return std::string(t.empty() ? fallback : t);
}

}  // namespace

Result<BuiltinConfig> api_transport_parse_builtin_config(std::string_view text) {
    auto doc = json::parse_keeping_duplicates(text);
    if (!doc) return std::unexpected(doc.error());
    BuiltinConfig c;
    if (auto st = json::read_value(*doc, c); !st) return std::unexpected(st.error());
    return c;
}

const BuiltinConfig& api_transport_builtin_config() {
    static const BuiltinConfig config = [] {
        std::string text(api_transport_embedded_config());
        std::string source = "the embedded configuration";
        if (auto path = platform::env_text(kTransportConfigEnv); path && !text::is_blank(*path)) {
            source = *path;
            auto file = platform::read_file(*path);
            if (!file) {
                std::fprintf(stderr, "invalid bundled API transport configuration: cannot read %s\n", path->c_str());
                std::abort();
            }
            text = std::move(*file);
        }
        auto parsed = api_transport_parse_builtin_config(text);
        if (!parsed) {
            std::fprintf(stderr, "invalid bundled API transport configuration (%s): %s\n", source.c_str(),
                         parsed.error().chain_text().c_str());
            std::abort();
        }
        return std::move(*parsed);
    }();
    return config;
}

const BuiltinRoute* api_transport_find_route(std::string_view id) {
    for (const auto& r : api_transport_builtin_config().routes)
        if (r.id == id) return &r;
    return nullptr;
}

bool api_transport_url_eligible(std::string_view url) {
    auto u = http::Url::parse(url);
    if (!u || u->scheme() != "https" || u->port() || u->has_credentials()) return false;
    for (const auto& h : api_transport_builtin_config().allowed_hosts)
        if (h == u->host()) return true;
    return false;
}

namespace {

// A saved id that names no built-in route is no choice.
Result<std::string> known_route(Result<std::string> id) {
    if (!id) return id;
    if (*id == kDefaultRouteId || api_transport_find_route(*id)) return id;
    return fail("API 线路设置无效");
}

}  // namespace

Result<std::string> api_route_parse(const std::filesystem::path& path) {
    return known_route(support::api_route_file_read(path));
}

Result<std::string> api_route_load() { return known_route(support::saved_api_route_id()); }

Result<http::Client> api_transport_build_client(std::string_view user_agent, std::string_view route_id) {
    http::ClientConfig cfg;
    cfg.user_agent = std::string(user_agent);
    cfg.connect_timeout = 10s;
    cfg.max_redirects = 0;
    cfg.proxy_mode = http::ProxyMode::System;
    if (route_id != kDefaultRouteId) {
        const BuiltinRoute* route = api_transport_find_route(route_id);
        if (!route) return fail("API 线路不存在");
        auto proxy = http::Url::parse(route->proxy_url);
        if (!proxy) return fail(std::move(proxy.error()).context("API 代理设置无效"));
        if ((proxy->scheme() != "https" && proxy->scheme() != "http") || proxy->host().empty() ||
            proxy->has_credentials())
            return fail(Error("the proxy URL must be http(s)://host:port").context("API 代理设置无效"));
        cfg.proxy_mode = http::ProxyMode::Explicit;
        cfg.https_proxy = http::ProxySettings{proxy->href(), route->username, route->password};
        // The route proxy's own authority vouches for the proxy only; the relay
        // behind it is checked against the system's roots.
        cfg.proxy_root_pems = {api_transport_builtin_config().proxy_ca_pem};
    }
    auto client = http::Client::build(std::move(cfg));
    if (!client) return fail(std::move(client.error()).context("API 线路初始化失败"));
    return client;
}

Result<http::Client> ApiClients::route_client(std::string_view user_agent, std::string_view url,
                                              std::string_view route_id) {
    if (route_id != kDefaultRouteId && !api_transport_find_route(route_id)) return fail("API 线路不存在");
    if (!api_transport_url_eligible(url)) return fail("此地址不支持 API 代理线路");
    std::string ua = route_user_agent(user_agent, kRouteUserAgent);
    auto cache = clients_.lock();
    if (!cache) return fail("API 线路初始化失败");
    Key key{ua, std::string(route_id)};
    if (auto it = (*cache)->find(key); it != (*cache)->end()) return it->second;
    auto client = api_transport_build_client(ua, route_id);
    if (!client) return client;
    auto parsed = http::Url::parse(url);
    (void)support::log_event("api_transport.client",
                             Json{{"route", std::string(route_id)}, {"host", parsed ? parsed->host() : ""}});
    if ((*cache)->size() >= kRouteClientCacheLimit) (*cache)->clear();
    (*cache)->emplace(std::move(key), *client);
    return client;
}

Result<http::Client> ApiClients::client_for_url(std::string_view user_agent, std::string_view url) {
    if (!api_transport_url_eligible(url)) return api_transport_direct_client(user_agent);
    auto route = api_route_load();
    if (!route) return std::unexpected(route.error());
    return route_client(user_agent, url, *route);
}

Result<http::Client> api_transport_direct_client(std::string_view user_agent) {
    http::ClientConfig cfg;
    cfg.user_agent = route_user_agent(user_agent, kDirectUserAgent);
    cfg.max_redirects = kDirectRedirectLimit;
    cfg.proxy_mode = http::ProxyMode::System;
    return http::Client::build(std::move(cfg));
}

std::size_t ApiClients::size() {
    auto cache = clients_.lock();
    return cache ? (*cache)->size() : 0;
}

}  // namespace vv::service
