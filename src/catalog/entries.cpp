#include "catalog/entries.h"

#include <limits>
#include <unordered_set>

#include "common/json_reader.h"
#include "common/text.h"
#include "relay/model_suffix.h"
#include "support/conversions.h"

namespace vv::catalog {

namespace {

const Json* bundled_models(const Json& doc) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find("models");
    if (it == doc.end() || !it->is_array()) return nullptr;
    return &*it;
}

}  // namespace

std::optional<Json> model_catalog_bundled_template() {
    auto doc = json::parse(model_catalog_bundled_text());
    if (!doc) return std::nullopt;
    const Json* models = bundled_models(*doc);
    if (!models || models->empty()) return std::nullopt;
    return (*models)[0];
}

std::vector<std::string> model_catalog_bundled_slugs() {
    std::vector<std::string> out;
    auto doc = json::parse(model_catalog_bundled_text());
    if (!doc) return out;
    const Json* models = bundled_models(*doc);
    if (!models) return out;
    for (const auto& m : *models) {
        const std::string* slug = json::string_member(m, "slug");
        if (!slug || text::is_blank(*slug)) continue;
        out.push_back(text::trimmed(*slug));
    }
    return out;
}

std::string model_catalog_display_name(const Json& aliases, std::string_view model_id) {
    if (auto alias = string_map_get(aliases, model_id); alias && !text::is_blank(*alias)) return text::trimmed(*alias);
    return std::string(model_id);
}

std::vector<CatalogModel> model_catalog_collect_models(std::string_view list_text,
                                                       const std::map<std::string, std::string>& windows,
                                                       std::string_view current_model, const Json& aliases) {
    auto record = [&](std::string base) {
        CatalogModel m;
        if (auto w = windows.find(base); w != windows.end()) m.contextWindow = relay::model_suffix_parse_window(w->second);
        m.displayName = model_catalog_display_name(aliases, base);
        m.slug = std::move(base);
        return m;
    };
    std::vector<CatalogModel> out;
    std::unordered_set<std::string> seen;
    for (std::string_view item : relay::model_list_pieces(list_text)) {
        std::string base = relay::model_suffix_parse(item).base;
        if (!seen.insert(base).second) continue;
        out.push_back(record(std::move(base)));
    }
    std::string_view current = text::trim(current_model);
    if (!current.empty()) {
        CatalogModel first = record(relay::model_suffix_parse(current).base);
        std::erase_if(out, [&](const CatalogModel& m) { return m.slug == first.slug; });
        out.insert(out.begin(), std::move(first));
    }
    return out;
}

std::string model_catalog_normalize_model_key(std::string_view model_id) {
    std::string_view t = model_id;
    if (auto at = t.find('@'); at != std::string_view::npos) t = t.substr(0, at);
    if (auto slash = t.rfind('/'); slash != std::string_view::npos) t = t.substr(slash + 1);
    std::string key = text::to_lower_ascii(t);
    constexpr std::string_view kPrefix = "anthropic.";
    while (key.starts_with(kPrefix)) key.erase(0, kPrefix.size());
    return key;
}

std::optional<std::uint64_t> model_catalog_long_context_window(std::string_view model_id, const Json& long_context) {
    const std::string key = model_catalog_normalize_model_key(model_id);
    if (!(key.size() > 6 && key.starts_with("claude-")) || !long_context.is_object() || long_context.empty())
        return std::nullopt;
    auto value = string_map_get(long_context, model_id);
    if (!value) value = string_map_get(long_context, key);
    if (!value) return std::nullopt;
    const std::string v = text::to_lower_ascii(text::trim(*value));
    if (v == "on") return kLongContextWindow;
    if (v == "off") return kDefaultContextWindow;
    return std::nullopt;
}


std::optional<std::uint64_t> model_auto_compact_parse(std::string_view text, std::uint64_t window) {
    std::string_view t = text::trim(text);
    if (t.empty() || window == 0) return std::nullopt;
    if (t.ends_with('%')) {
        auto pct = decimal_number(t.substr(0, t.size() - 1));
        if (!pct || *pct < 1 || *pct > 100) return std::nullopt;
        std::uint64_t product = window > UINT64_MAX / *pct ? UINT64_MAX : window * *pct;
        return std::max<std::uint64_t>(1, product / 100);
    }
    auto n = decimal_number(t);
    if (!n) return std::nullopt;
    return std::min(std::max<std::uint64_t>(*n, 1), window);
}

std::uint64_t model_window(const CatalogModel& m, std::optional<std::uint64_t> default_window) {
    return m.contextWindow.value_or(default_window.value_or(kDefaultContextWindow));
}

void model_catalog_apply_auto_compact(std::vector<CatalogModel>& records, const Json& auto_compact,
                                      std::optional<std::uint64_t> default_window,
                                      std::optional<std::uint64_t> profile_limit) {
    for (auto& r : records) {
        const std::uint64_t w = model_window(r, default_window);
        std::optional<std::uint64_t> limit;
        if (auto v = string_map_get(auto_compact, r.slug)) limit = model_auto_compact_parse(*v, w);
        if (!limit && profile_limit) limit = std::min(w, *profile_limit);
        r.autoCompactTokenLimit = limit;
    }
}

std::vector<Json> model_catalog_entries(const std::vector<CatalogModel>& records,
                                        std::optional<std::uint64_t> default_window, const Json& templ) {
    std::vector<support::SuffixedModel> models;
    models.reserve(records.size());
    for (const auto& r : records) models.push_back({r.slug, r.displayName, r.contextWindow, r.autoCompactTokenLimit});
    return support::model_suffix_catalog_entries(models, templ, default_window);
}

std::string model_catalog_render_entries(const std::vector<CatalogModel>& records,
                                         std::optional<std::uint64_t> default_window, const Json* templ) {
    std::optional<Json> bundled;
    if (!templ) bundled = model_catalog_bundled_template();
    const Json base = templ ? *templ : bundled.value_or(Json::object());
    Json doc = Json::object();
    Json list = Json::array();
    for (auto& e : model_catalog_entries(records, default_window, base)) list.push_back(std::move(e));
    doc["models"] = std::move(list);
    auto text = json::to_compact(doc);
    return text ? *text : std::string();
}

std::vector<Json> model_details_for_names(const std::vector<std::string>& names,
                                          const std::unordered_map<std::string, Json>& details) {
    std::vector<Json> out;
    for (const auto& n : names)
        if (auto it = details.find(n); it != details.end()) out.push_back(it->second);
    return out;
}

void model_list_remove_names(Json& list, const std::set<std::string>& names) {
    if (names.empty() || !list.is_array()) return;
    Json kept = Json::array();
    for (auto& v : list) {
        bool drop = false;
        if (v.is_string()) {
            drop = names.count(text::trimmed(v.get_ref<const std::string&>())) > 0;
        } else if (const std::string* slug = json::string_member(v, "slug")) {
            drop = names.count(text::trimmed(*slug)) > 0;
        }
        if (!drop) kept.push_back(std::move(v));
    }
    list = std::move(kept);
}

std::optional<std::string> model_list_item_id(const Json& item) {
    if (item.is_string()) return item.get<std::string>();
    if (!item.is_object()) return std::nullopt;
    for (const char* key : {"id", "model", "name"}) {
        const std::string* value = json::string_member(item, key);
        if (value && !text::is_blank(*value)) return text::trimmed(*value);
    }
    return std::nullopt;
}

ProfileModels relay_profile_catalog_models(const RelayProfile& p) {
    const ModelListEntries entries = relay_profile_model_list_entries(p);
    ProfileModels out;
    out.records = model_catalog_collect_models(entries.text, entries.windows, p.model, string_map(p.modelAliases));
    out.default_window = positive_decimal(p.contextWindow);
    const Json long_context = string_map(p.modelLongContext);
    if (!settings::is_vandrel_relay_profile(p) && !long_context.empty()) {
        for (auto& r : out.records)
            if (auto w = model_catalog_long_context_window(r.slug, long_context)) r.contextWindow = w;
    }
    model_catalog_apply_auto_compact(out.records, string_map(p.modelAutoCompact), out.default_window,
                                     positive_decimal(p.autoCompactLimit));
    return out;
}

}  // namespace vv::catalog
