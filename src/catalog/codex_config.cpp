#include "catalog/codex_config.h"

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "platform/env.h"
#include "relay/home_files.h"
#include "toml/document.h"

namespace vv::catalog {

namespace {

std::optional<std::string> scalar_text(const toml::Value& v) {
    switch (v.type()) {
        case toml::Value::Type::String: return *v.as_string();
        case toml::Value::Type::Integer: return std::to_string(*v.as_integer());
        case toml::Value::Type::Float: return fmt::format("{}", *v.as_float());
        case toml::Value::Type::Boolean: return *v.as_bool() ? "true" : "false";
        case toml::Value::Type::Datetime: return v.as_datetime()->text;
        default: return std::nullopt;
    }
}

TextMap scalars_of(const toml::Value& table) {
    TextMap out;
    if (const auto* entries = table.as_table())
        for (const auto& [key, value] : *entries)
            if (auto text = scalar_text(value)) out[key] = std::move(*text);
    return out;
}

std::map<std::string, TextMap> subtables_of(const toml::Value* table) {
    std::map<std::string, TextMap> out;
    if (!table) return out;
    if (const auto* entries = table->as_table())
        for (const auto& [key, value] : *entries)
            if (value.as_table()) out[key] = scalars_of(value);
    return out;
}

std::string trimmed_value(const TextMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : text::trimmed(it->second);
}

}  // namespace

CodexConfigSnapshot codex_config_parse(std::string_view text) {
    CodexConfigSnapshot snap;
    auto doc = toml::Document::parse(text);
    if (!doc) {
        snap.read_error = fmt::format("config.toml 不是有效的 TOML：{}", doc.error().message());
        return snap;
    }
    const std::optional<toml::Value> root = doc->get({});
    if (!root) return snap;
    snap.top_level = scalars_of(*root);
    snap.profiles = subtables_of(root->find("profiles"));
    snap.model_providers = subtables_of(root->find("model_providers"));
    snap.effective = snap.top_level;
    if (auto profile = snap.top_level.find("profile"); profile != snap.top_level.end())
        if (auto selected = snap.profiles.find(profile->second); selected != snap.profiles.end())
            for (const auto& [key, value] : selected->second) snap.effective[key] = value;
    return snap;
}

CodexConfigSnapshot codex_config_read(const fs::path& config_path) {
    auto bytes = relay::read_optional_utf8(config_path);
    if (!bytes) {
        CodexConfigSnapshot snap;
        snap.read_error = bytes.error().message();
        return snap;
    }
    if (!*bytes) {
        CodexConfigSnapshot snap;
        snap.read_error = std::string(kReadMissing);
        return snap;
    }
    return codex_config_parse(**bytes);
}

EnvironmentSnapshot EnvironmentSnapshot::process() {
    EnvironmentSnapshot env;
    env.lookup_ = [](const std::string& name) { return platform::env_text(name.c_str()); };
    return env;
}

EnvironmentSnapshot EnvironmentSnapshot::of(std::map<std::string, std::string> vars) {
    EnvironmentSnapshot env;
    env.lookup_ = [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    return env;
}

std::optional<std::string> EnvironmentSnapshot::get(const std::string& name) const {
    if (!lookup_ || name.empty()) return std::nullopt;
    return lookup_(name);
}

std::string codex_auth_json_api_key(const fs::path& auth_json_path) {
    auto bytes = relay::read_optional_utf8(auth_json_path);
    if (!bytes || !*bytes) return {};
    auto doc = json::parse(**bytes);
    if (!doc || !doc->is_object()) return {};
    for (const char* key : {"OPENAI_API_KEY", "api_key", "apikey", "access_token", "token"}) {
        const std::string* value = json::string_member(*doc, key);
        if (value && !text::is_blank(*value)) return text::trimmed(*value);
    }
    return {};
}

std::string env_first_value(const EnvironmentSnapshot& env, const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (auto v = env.get(name); v && !text::is_blank(*v)) return text::trimmed(*v);
    return {};
}

std::pair<std::string, std::optional<TextMap>> codex_config_provider_table(
    const std::map<std::string, TextMap>& tables, std::string_view provider_id) {
    if (!provider_id.empty()) {
        auto it = tables.find(std::string(provider_id));
        if (it == tables.end()) return {std::string(provider_id), std::nullopt};
        return {it->first, it->second};
    }
    if (tables.size() == 1) return {tables.begin()->first, tables.begin()->second};
    return {std::string(), std::nullopt};
}

std::optional<UpstreamCandidate> codex_config_upstream_candidate(const std::map<std::string, TextMap>& tables,
                                                                 const TextMap& effective,
                                                                 const EnvironmentSnapshot& env,
                                                                 std::string_view fallback_key) {
    auto [id, table] = codex_config_provider_table(tables, trimmed_value(effective, "model_provider"));
    if (!table) return std::nullopt;
    const std::string base_url = trimmed_value(*table, "base_url");
    if (base_url.empty()) return std::nullopt;
    const std::string name = trimmed_value(*table, "name");

    std::string key;
    for (const char* field : {"experimental_bearer_token", "api_key", "apikey", "bearer_token", "token"}) {
        key = trimmed_value(*table, field);
        if (!key.empty()) break;
    }
    if (key.empty()) {
        for (const char* field : {"env_key", "api_key_env", "api_key_env_var", "key_env", "bearer_token_env"}) {
            const std::string var = trimmed_value(*table, field);
            if (var.empty()) continue;
            key = env_first_value(env, {var});
            if (!key.empty()) break;
        }
    }
    if (key.empty() && trimmed_value(*table, "requires_openai_auth") == "true") {
        key = env_first_value(env, {"TARNWICK_OPENAI_API_KEY", "TARNWICK_API_KEY", "OPENAI_API_KEY"});
        if (key.empty()) key = std::string(fallback_key);
    }
    UpstreamCandidate c;
    c.id = "config:" + (id.empty() ? name : id);
    c.type = "config";
    c.name = name.empty() ? id : name;
    c.base_url = base_url;
    c.api_key = std::move(key);
    return c;
}

}  // namespace vv::catalog
