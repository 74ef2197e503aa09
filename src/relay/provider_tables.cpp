#include "relay/provider_tables.h"

#include <fmt/format.h>

#include "common/text.h"
#include "relay/relay_config.h"

namespace vv::relay {

using toml::Kind;
using toml::Path;
using toml::Value;

namespace {

const std::string kMp(kModelProvidersKey);

// Editor edits below are made on paths the caller has just checked; a refusal
// would mean the document is not what the check saw, so it is passed on.
Status set_value(toml::Document& doc, const Path& path, Value v) { return doc.set(path, v); }

}  // namespace

bool toml_is_standard_table(std::optional<Kind> k) {
    return k && (*k == Kind::Table || *k == Kind::ImplicitTable || *k == Kind::DottedTable);
}

bool toml_is_table_like(std::optional<Kind> k) { return toml_is_standard_table(k) || (k && *k == Kind::InlineTable); }

Error relay_config_toml_parse_error(const Error& parser_error) {
    return Error(fmt::format("config.toml TOML 解析失败：{}", parser_error.message()));
}

Result<toml::Document> relay_config_parse_document(std::string_view text) {
    std::string_view rest = toml::strip_boms(text);
    if (text::is_blank(rest)) return toml::Document();
    auto doc = toml::parse(rest);
    if (!doc) return fail(relay_config_toml_parse_error(doc.error()));
    return std::move(*doc);
}

std::string relay_config_document_text(const toml::Document& doc) {
    std::string out = doc.print();
    if (text::is_blank(out)) return {};
    if (out.back() != '\n') out += '\n';
    return out;
}

std::string relay_config_ensure_trailing_newline(std::string_view text) {
    std::string out(text);
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

std::optional<std::string> relay_config_model_provider(const toml::Document& doc) {
    auto v = doc.get_string({"model_provider"});
    if (!v) return std::nullopt;
    std::string_view t = text::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

Status relay_config_provider_table(toml::Document& doc, std::string_view id) {
    auto top = doc.kind({kMp});
    if (top && !toml_is_standard_table(top)) doc.remove({kMp});
    const Path path{kMp, std::string(id)};
    auto k = doc.kind(path);
    if (k == Kind::InlineTable) {
        if (auto st = doc.make_standard(path); !st) return st;
    } else if (k && !toml_is_standard_table(k)) {
        doc.remove(path);
    }
    auto made = doc.ensure_table(path);
    if (!made) return fail(made.error().context(fmt::format("model_providers.{} 必须是 TOML table", id)));
    return {};
}

std::string relay_config_free_provider_id(const toml::Document& doc, std::string_view base) {
    if (!toml_is_table_like(doc.kind({kMp}))) return std::string(base);
    std::string candidate(base);
    for (unsigned n = 2; doc.contains({kMp, candidate}); ++n) candidate = fmt::format("{}-{}", base, n);
    return candidate;
}

void relay_config_rename_provider_table(toml::Document& doc, std::string_view old_id, std::string_view new_id) {
    if (old_id == new_id || !toml_is_standard_table(doc.kind({kMp}))) return;
    const Path from{kMp, std::string(old_id)}, to{kMp, std::string(new_id)};
    if (!doc.contains(from)) {
        doc.remove(to);
        (void)doc.ensure_table(to);
        return;
    }
    doc.remove(to);
    (void)doc.rename(from, new_id);
}

void relay_config_rename_profile_providers(toml::Document& doc, std::string_view old_id, std::string_view new_id) {
    if (!toml_is_table_like(doc.kind({"profiles"}))) return;
    for (const std::string& name : doc.keys({"profiles"})) {
        if (!toml_is_table_like(doc.kind({"profiles", name}))) continue;
        const Path key{"profiles", name, "model_provider"};
        auto v = doc.get_string(key);
        if (v && *v == old_id) (void)set_value(doc, key, Value::string(std::string(new_id)));
    }
}

bool relay_config_vivazeed_off_entry(const toml::Document& doc, const Path& path) {
    if (!toml_is_standard_table(doc.kind(path))) return false;
    Path enabled = path, disabled = path;
    enabled.push_back("enabled");
    disabled.push_back("disabled");
    return doc.get_bool(enabled) == false || doc.get_bool(disabled) == true;
}

Result<std::string> relay_config_normalize_provider_tables(std::string_view text) {
    auto parsed = relay_config_parse_document(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    toml::Document& doc = *parsed;
    bool changed = false;

    if (doc.kind({kMp}) == Kind::InlineTable) {
        if (auto st = doc.make_standard({kMp}); !st) return std::unexpected(std::move(st.error()));
        changed = true;
    }

    for (std::string_view builtin : {"openai", "ollama", "lmstudio"}) {
        if (!toml_is_table_like(doc.kind({kMp})) || !toml_is_table_like(doc.kind({kMp, std::string(builtin)})))
            continue;
        const std::string moved = relay_config_free_provider_id(doc, fmt::format("{}-custom", builtin));
        relay_config_rename_provider_table(doc, builtin, moved);
        relay_config_rename_profile_providers(doc, builtin, moved);
        if (relay_config_model_provider(doc) == builtin)
            if (auto st = set_value(doc, {"model_provider"}, Value::string(moved)); !st)
                return std::unexpected(std::move(st.error()));
        if (auto st = relay_config_provider_table(doc, moved); !st) return std::unexpected(std::move(st.error()));
        if (auto st = set_value(doc, {kMp, moved, "wire_api"}, Value::string("responses")); !st)
            return std::unexpected(std::move(st.error()));
        if (!doc.get_string({kMp, moved, "name"}))
            if (auto st = set_value(doc, {kMp, moved, "name"}, Value::string(moved)); !st)
                return std::unexpected(std::move(st.error()));
        changed = true;
    }

    auto provider = relay_config_model_provider(doc);
    if (!provider || *provider == "openai") {
        std::optional<std::string> url = doc.get_string({"openai_base_url"});
        if (!url) url = doc.get_string({"base_url"});
        if (url && !text::is_blank(*url)) {
            const std::string id = relay_config_free_provider_id(doc, "custom");
            if (auto st = relay_config_provider_table(doc, id); !st) return std::unexpected(std::move(st.error()));
            const std::pair<const char*, Value> keys[] = {
                {"name", Value::string(id)},
                {"wire_api", Value::string("responses")},
                {"base_url", Value::string(text::trimmed(*url))},
                {"requires_openai_auth", Value::boolean(true)},
            };
            for (const auto& [k, v] : keys)
                if (auto st = set_value(doc, {kMp, id, k}, v); !st) return std::unexpected(std::move(st.error()));
            if (auto st = set_value(doc, {"model_provider"}, Value::string(id)); !st)
                return std::unexpected(std::move(st.error()));
            doc.remove({"base_url"});
            doc.remove({"openai_base_url"});
            changed = true;
        }
    } else if (*provider == "chatgpt" &&
               !(toml_is_table_like(doc.kind({kMp})) && toml_is_table_like(doc.kind({kMp, "chatgpt"})))) {
        doc.remove({"model_provider"});
        changed = true;
    }

    if (!changed) return std::string(text);
    return relay_config_document_text(doc);
}

}  // namespace vv::relay
