#include "relay/common_config.h"

#include "common/text.h"
#include "relay/home_files.h"
#include "relay/model_catalog_files.h"
#include "relay/provider_tables.h"
#include "relay/relay_config.h"

namespace vv::relay {

using toml::Path;

const std::vector<std::string> kContextTables = {"mcp_servers", "skills", "plugins"};

namespace {

constexpr std::string_view kOwnTopLevelKeys[] = {"model", "model_provider", "base_url", "model_catalog_json",
                                                 std::string_view(kChatBaseUrlKey)};

bool is_own_key(std::string_view key) {
    for (auto k : kOwnTopLevelKeys)
        if (k == key) return true;
    return false;
}

// The line filter for a common text that does not parse.
std::string strip_own_lines(std::string_view text) {
    std::string out;
    bool top = true, dropping = false, first = true;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool last = nl == std::string_view::npos;
        start = last ? text.size() + 1 : nl + 1;
        if (last && line.empty()) break;
        std::string_view t = text::trim(line);
        bool keep = true;
        if (t.starts_with('[') && t.ends_with(']')) {
            top = false;
            dropping = t == "[model_providers]" || t.starts_with("[model_providers.");
            keep = !dropping;
        } else if (dropping) {
            keep = false;
        } else if (top) {
            if (auto eq = t.find('='); eq != std::string_view::npos && is_own_key(text::trim(t.substr(0, eq))))
                keep = false;
        }
        if (!keep) continue;
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return toml::text_with_newline(out);
}

Result<toml::Document> parse(std::string_view text) { return relay_config_parse_document(text); }

}  // namespace

std::string relay_config_strip_own_keys(std::string_view text) {
    auto doc = parse(text);
    if (!doc) return strip_own_lines(text);
    for (auto k : kOwnTopLevelKeys) doc->remove({std::string(k)});
    doc->remove({"model_providers"});
    return relay_config_document_text(*doc);
}

void relay_config_keep_selected_entries(toml::Document& doc, const std::string& table,
                                        const std::vector<std::string>& names) {
    if (!toml_is_standard_table(doc.kind({table}))) return;
    std::set<std::string> selected;
    for (const auto& n : names) {
        std::string t = text::trimmed(n);
        if (!t.empty()) selected.insert(std::move(t));
    }
    for (const std::string& key : doc.keys({table}))
        if (!selected.count(key)) doc.remove({table, key});
    // A table that existed only through its entries stays, empty.
    if (!doc.contains({table})) (void)doc.ensure_table({table});
}

void relay_config_drop_disabled_context_entries(toml::Document& doc) {
    for (const std::string& table : kContextTables) {
        if (!toml_is_standard_table(doc.kind({table}))) continue;
        for (const std::string& key : doc.keys({table}))
            if (relay_config_vivazeed_off_entry(doc, {table, key})) doc.remove({table, key});
    }
}

Result<std::string> relay_config_prepare_common_config(std::string_view common, const settings::RelayProfile& p) {
    if (p.contextSelectionInitialized) return relay_config_prepare_common_config_by_selection(common, p.contextSelection);
    auto doc = parse(relay_config_strip_own_keys(common));
    if (!doc) return std::unexpected(std::move(doc.error()));
    relay_config_drop_disabled_context_entries(*doc);
    return relay_config_document_text(*doc);
}

Result<std::string> relay_config_prepare_common_config_by_selection(std::string_view common,
                                                                    const settings::RelayContextSelection& sel) {
    auto doc = parse(relay_config_strip_own_keys(common));
    if (!doc) return std::unexpected(std::move(doc.error()));
    relay_config_keep_selected_entries(*doc, "mcp_servers", sel.mcpServers);
    relay_config_keep_selected_entries(*doc, "skills", sel.skills);
    relay_config_keep_selected_entries(*doc, "plugins", sel.plugins);
    relay_config_drop_disabled_context_entries(*doc);
    return relay_config_document_text(*doc);
}

Status toml_table_merge(toml::Document& target, const Path& tpath, const toml::Document& overlay, const Path& opath) {
    for (const std::string& key : overlay.keys(opath)) {
        Path t = tpath, o = opath;
        t.push_back(key);
        o.push_back(key);
        auto tk = target.kind(t);
        auto ok = overlay.kind(o);
        if (tk && toml_is_table_like(ok) && toml_is_table_like(tk)) {
            if (auto st = toml_table_merge(target, t, overlay, o); !st) return st;
            continue;
        }
        if (auto st = target.copy_from(overlay, o, t); !st) return st;
    }
    return {};
}

Result<std::string> relay_config_merge_common_config(std::string_view config, std::string_view prepared_common) {
    const std::string common = relay_config_strip_own_keys(prepared_common);
    if (text::is_blank(common)) return relay_config_ensure_trailing_newline(config);
    auto target = parse(config);
    if (!target) return std::unexpected(std::move(target.error()));
    auto overlay = parse(common);
    if (!overlay) return std::unexpected(std::move(overlay.error()));
    if (auto st = toml_table_merge(*target, {}, *overlay, {}); !st) return std::unexpected(std::move(st.error()));
    return relay_config_document_text(*target);
}

Result<std::string> relay_config_apply_context_selection(const std::filesystem::path& codex_home,
                                                         std::string_view config, std::string_view common) {
    auto live_text = read_optional_utf8(codex_home / "config.toml");
    if (!live_text) return std::unexpected(std::move(live_text.error()));
    const std::string live_str = live_text->value_or(std::string());
    if (text::is_blank(live_str)) return relay_config_ensure_trailing_newline(config);
    auto doc = parse(config);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto live = parse(live_str);
    if (!live) return std::unexpected(std::move(live.error()));
    auto shared = parse(relay_config_strip_own_keys(common));
    if (!shared) return std::unexpected(std::move(shared.error()));
    for (const std::string& table : kContextTables) {
        if (!toml_is_table_like(live->kind({table}))) continue;
        std::set<std::string> reserved;
        if (toml_is_table_like(shared->kind({table})))
            for (auto& k : shared->keys({table})) reserved.insert(k);
        if (!doc->contains({table})) {
            // The live table comes over whole, in the user's own layout,
            // less the entries the common configuration names.
            if (auto st = doc->copy_from(*live, {table}, {table}); !st) return std::unexpected(std::move(st.error()));
            for (const std::string& key : reserved) doc->remove({table, key});
            if (!doc->contains({table}))
                if (auto made = doc->ensure_table({table}); !made) return std::unexpected(std::move(made.error()));
            continue;
        }
        if (!toml_is_table_like(doc->kind({table}))) continue;
        for (const std::string& key : live->keys({table})) {
            if (reserved.count(key) || doc->contains({table, key})) continue;
            if (auto st = doc->copy_from(*live, {table, key}, {table, key}); !st)
                return std::unexpected(std::move(st.error()));
        }
    }
    return relay_config_document_text(*doc);
}

Result<std::string> relay_config_apply_context_keys(std::string_view config, std::string_view context_window,
                                                    std::string_view auto_compact_limit) {
    auto doc = parse(config);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const std::pair<std::string_view, std::pair<std::string_view, const char*>> keys[] = {
        {context_window, {kContextWindowLabel, "model_context_window"}},
        {auto_compact_limit, {kAutoCompactLabel, "model_auto_compact_token_limit"}},
    };
    for (const auto& [value, what] : keys) {
        auto n = relay_config_parse_positive_limit(value, what.first);
        if (!n) return std::unexpected(std::move(n.error()));
        if (!*n) continue;
        if (auto st = doc->set({what.second}, toml::Value::integer(static_cast<std::int64_t>(**n))); !st)
            return std::unexpected(std::move(st.error()));
    }
    return relay_config_document_text(*doc);
}

}  // namespace vv::relay
