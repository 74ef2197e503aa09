#include "catalog/probe.h"

#include <algorithm>

#include <fmt/format.h>

#include "catalog/documents.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "http/awaitable.h"
#include "http/url.h"
#include "platform/fs.h"
#include "service/api_transport.h"

namespace vv::catalog {

namespace {

bool loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

// An API key may travel to this URL: HTTPS, or plain HTTP to this machine.
bool key_may_travel(std::string_view url) {
    auto parsed = http::Url::parse(url);
    if (!parsed) return false;
    if (parsed->scheme() == "https") return true;
    return parsed->scheme() == "http" && loopback_host(parsed->host());
}

bool transient_status(int status) { return status == 408 || status == 429 || status >= 500; }

bool transient_failure(const http::Failure& f) {
    return f.kind == http::FailureKind::Timeout || f.kind == http::FailureKind::Connect ||
           f.kind == http::FailureKind::Transport;
}

// What the page shows for a failed fetch of the model list: a Chinese lead
// for the kind of failure, the transport's own words as its cause.
std::string fetch_failure_text(const http::Failure& f) {
    std::string_view lead = "请求模型列表失败";
    if (f.kind == http::FailureKind::Timeout) lead = "请求模型列表超时";
    else if (f.tls) lead = "与模型列表地址的 TLS 握手或证书验证失败";
    else if (f.kind == http::FailureKind::Connect) lead = "无法连接模型列表地址";
    else if (f.kind == http::FailureKind::Transport) lead = "读取模型列表时连接中断";
    return fmt::format("{}：{}", lead, f.error.chain_text("："));
}

struct Asked {
    Json record;
    std::vector<std::string> models;
    bool transient = false;
};

async::Task<Asked> ask(const UpstreamCandidate& c, const http::Client& direct, service::ApiClients* api_clients,
                       const ProbeLimits& limits) {
    Asked out;
    const std::string models_url = upstream_models_url(c.base_url);
    Json& r = out.record;
    r = Json::object();
    r["id"] = c.id;
    r["type"] = c.type;
    r["name"] = c.name;
    r["base_url"] = upstream_url_normalize(c.base_url);
    r["endpoint"] = models_url.empty() ? std::string() : upstream_url_normalize(models_url);
    r["auth"] = c.api_key.empty() ? "missing" : "present";
    auto finish = [&](Json rec) {
        rec["responses_api"] = responses_api_record("unknown", "", "");
        out.record = std::move(rec);
    };
    if (models_url.empty()) {
        r["status"] = "failed";
        r["message"] = "Missing base URL";
        r["models"] = 0;
        finish(std::move(r));
        co_return out;
    }
    if (!c.api_key.empty() && !key_may_travel(models_url)) {
        finish(upstream_source_failed(std::move(r), "上游地址不是 HTTPS，已拒绝发送 API Key"));
        co_return out;
    }
    http::Client client = direct;
    if (service::api_transport_url_eligible(models_url)) {
        auto routed = api_clients ? api_clients->client_for_url(kProbeUserAgent, models_url)
                                  : Result<http::Client>(fail("no API route clients"));
        if (!routed) {
            r["status"] = "failed";
            r["message"] = "API 线路初始化失败";
            finish(std::move(r));
            co_return out;
        }
        client = std::move(*routed);
    }
    http::Request request("GET", models_url);
    request.set_header("Accept", "application/json");
    if (!c.api_key.empty()) request.bearer(c.api_key);
    request.timeout = limits.time_limit;
    http::Exchange exchange = client.send(std::move(request));
    auto head = co_await http::async_head(exchange);
    if (!head) {
        out.transient = transient_failure(head.error());
        finish(upstream_source_failed(std::move(r), fetch_failure_text(head.error())));
        co_return out;
    }
    if (!head->success()) {
        out.transient = transient_status(head->status);
        finish(upstream_source_failed(std::move(r), fmt::format("HTTP {}", head->status)));
        co_return out;
    }
    auto body = co_await http::async_body(exchange, limits.body_limit);
    if (!body) {
        out.transient = transient_failure(body.error());
        std::string message = body.error().kind == http::FailureKind::BodyTooLarge
                                  ? fmt::format("模型列表超过 {} MiB，已停止读取", limits.body_limit >> 20)
                                  : fetch_failure_text(body.error());
        finish(upstream_source_failed(std::move(r), message));
        co_return out;
    }
    auto parsed = json::parse(*body);
    if (!parsed) {
        finish(upstream_source_failed(std::move(r), fmt::format("模型列表不是有效 JSON：{}", parsed.error().message())));
        co_return out;
    }
    out.models = upstream_model_ids_from_json(*parsed);
    r["status"] = "ok";
    r["models"] = out.models.size();
    finish(std::move(r));
    co_return out;
}

}  // namespace

std::string upstream_url_normalize(std::string_view url) {
    std::string_view cut = url.substr(0, url.find('?'));
    cut = cut.substr(0, cut.find('#'));
    auto parsed = http::Url::parse(cut);
    if (!parsed) return std::string(cut);
    std::string host = parsed->host();
    if (parsed->port()) host = fmt::format("{}:{}", host, *parsed->port());
    return fmt::format("{}://{}{}", parsed->scheme(), host, parsed->path());
}

bool upstream_url_has_version_suffix(std::string_view url) {
    std::string_view last = url;
    if (auto slash = url.rfind('/'); slash != std::string_view::npos) last = url.substr(slash + 1);
    return last.size() >= 2 && last[0] == 'v' && last[1] >= '0' && last[1] <= '9';
}

std::string upstream_models_url(std::string_view base_url) {
    std::string t = upstream_url_normalize(base_url);
    while (!t.empty() && t.back() == '/') t.pop_back();
    if (t.empty()) return t;
    if (t.ends_with("/models")) return t;
    if (upstream_url_has_version_suffix(t)) return t + "/models";
    return t + "/v1/models";
}

namespace {

std::vector<std::string> ids_of(const Json& body) {
    std::vector<std::string> out;
    if (body.is_object()) {
        for (const char* key : {"data", "models", "items"}) {
            auto it = body.find(key);
            if (it == body.end()) continue;
            out = ids_of(*it);
            if (!out.empty()) return out;
        }
        for (const char* key : {"id", "model", "name"}) {
            const std::string* value = json::string_member(body, key);
            if (value && !text::is_blank(*value)) return {text::trimmed(*value)};
        }
        return out;
    }
    if (body.is_array()) {
        out.reserve(body.size());
        for (const auto& item : body)
            if (auto id = model_list_item_id(item)) out.push_back(std::move(*id));
    }
    return out;
}

}  // namespace

std::vector<std::string> upstream_model_ids_from_json(const Json& body) { return model_ids_unique(ids_of(body)); }

Json upstream_source_failed(Json record, std::string_view message) {
    if (!record.is_object()) record = Json::object();
    record["status"] = "failed";
    record["message"] = message;
    record["models"] = 0;
    record["responses_api"] = responses_api_record("unknown", "", "");
    return record;
}

Json probe_failure_document(const fs::path& codex_home, std::string_view message) {
    Json d = Json::object();
    d["status"] = "failed";
    d["path"] = platform::display(codex_home / "config.toml");
    d["message"] = message;
    for (const char* key : {"model", "model_provider", "provider_name", "default_model"}) d[key] = "";
    for (const char* key : {"models", "model_details", "sources"}) d[key] = Json::array();
    d["responses_api"] = responses_api_record("unknown", "", "");
    return d;
}

Json responses_api_summary(const Json& sources) {
    if (sources.is_array()) {
        for (const char* wanted : {"unsupported", "supported", "failed"})
            for (const auto& s : sources) {
                if (!s.is_object() || !s.contains("responses_api")) continue;
                const Json& r = s["responses_api"];
                if (r.is_object() && r.contains("status") && r["status"] == wanted) return r;
            }
    }
    return responses_api_record("unknown", "", "");
}

async::Task<ProbeResult> model_catalog_profile_probe(fs::path codex_home, EnvironmentSnapshot env, http::Client client,
                                                     std::shared_ptr<service::ApiClients> api_clients,
                                                     ProbeLimits limits) {
    const fs::path config_path = codex_home / "config.toml";
    const std::string auth_key = codex_auth_json_api_key(codex_home / "auth.json");
    const CodexConfigSnapshot config = codex_config_read(config_path);
    auto value = [&](const char* key) {
        auto it = config.effective.find(key);
        return it == config.effective.end() ? std::string() : text::trimmed(it->second);
    };
    std::string model = value("model");
    std::string provider = value("model_provider");
    auto [resolved, table] = codex_config_provider_table(config.model_providers, provider);
    if (provider.empty() && table) provider = resolved;
    std::string provider_name = provider;
    if (table)
        if (auto it = table->find("name"); it != table->end() && !text::is_blank(it->second))
            provider_name = text::trimmed(it->second);

    ProbeResult result;
    Json doc = Json::object();
    doc["status"] = "failed";
    doc["path"] = platform::display(config_path);
    if (config.read_error && *config.read_error != kReadMissing) {
        result.document = probe_failure_document(codex_home, *config.read_error);
        co_return result;
    }

    Json sources = Json::array();
    std::vector<std::string> found;
    bool source_failed = false;
    if (!config.read_error) {
        if (auto candidate = codex_config_upstream_candidate(config.model_providers, config.effective, env, auth_key)) {
            Asked asked = co_await ask(*candidate, client, api_clients.get(), limits);
            source_failed = asked.record.value("status", "") == "failed";
            result.transient_failure = asked.transient;
            found = std::move(asked.models);
            sources.push_back(std::move(asked.record));
        }
    }
    std::vector<std::string> models = model_ids_unique(found);
    if (provider == "vandrel") {
        model_catalog_order_preferred(models);
        if (is_codex_review_model(model)) model.clear();
    }
    if (model.empty()) model = value("default_model");
    std::string default_model;
    if (std::find(models.begin(), models.end(), model) != models.end()) default_model = model;
    else if (!models.empty()) default_model = models.front();

    std::string status = "not_configured";
    if (!models.empty()) status = "ok";
    else if (source_failed) status = "failed";
    else if (config.read_error) status = "missing";

    doc["status"] = status;
    doc["model"] = model;
    doc["model_provider"] = provider;
    doc["provider_name"] = provider_name;
    doc["default_model"] = default_model;
    Json list = Json::array();
    for (auto& m : models) list.push_back(std::move(m));
    doc["models"] = std::move(list);
    doc["model_details"] = Json::array();
    doc["responses_api"] = responses_api_summary(sources);
    doc["sources"] = std::move(sources);
    // sources before responses_api
    Json ordered = Json::object();
    for (const char* key : {"status", "path", "model", "model_provider", "provider_name", "default_model", "models",
                            "model_details", "sources", "responses_api"})
        ordered[key] = std::move(doc[key]);
    result.document = std::move(ordered);
    co_return result;
}

}  // namespace vv::catalog
