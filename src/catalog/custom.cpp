#include "catalog/custom.h"

#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "catalog/entries.h"
#include "common/text.h"
#include "relay/model_suffix.h"
#include "relay/relay_config.h"
#include "support/conversions.h"

namespace vv::catalog {

namespace {

std::string last_segment_lower(std::string_view id) {
    if (auto slash = id.rfind('/'); slash != std::string_view::npos) id = id.substr(slash + 1);
    return text::to_lower_ascii(id);
}

}  // namespace

std::vector<CustomModelRecord> model_catalog_custom_records(std::span<const RelayProfile> profiles) {
    std::vector<CustomModelRecord> out;
    for (const RelayProfile& p : profiles) {
        if (!p.enabled || !relay::relay_profile_routes_via_chat_base_url(p)) continue;
        std::set<std::string> hidden;
        for (const auto& line : support::non_empty_trimmed_lines(p.hiddenModels)) hidden.insert(line);
        const std::uint64_t profile_window = decimal_number(p.contextWindow).value_or(0);
        const std::optional<std::uint64_t> profile_limit = positive_decimal(p.autoCompactLimit);
        const bool vendor = settings::is_vandrel_relay_profile(p);
        const Json aliases = string_map(p.modelAliases);
        const Json windows = string_map(p.modelWindows);
        const Json auto_compact = string_map(p.modelAutoCompact);
        const Json long_context = vendor ? Json::object() : string_map(p.modelLongContext);
        const std::string provider = relay::provider_display_name(p);
        for (std::string_view piece : relay::model_list_pieces(p.modelList)) {
            if (piece.starts_with('#')) continue;
            relay::ModelSuffix parsed = relay::model_suffix_parse(piece);
            if (hidden.count(parsed.base)) continue;
            std::uint64_t raw = 0;
            if (auto w = model_catalog_long_context_window(parsed.base, long_context)) raw = *w;
            else if (parsed.window) raw = *parsed.window;
            else if (auto text = string_map_get(windows, parsed.base); text && relay::model_suffix_parse_window(*text))
                raw = *relay::model_suffix_parse_window(*text);
            else if (vendor && last_segment_lower(parsed.base).starts_with("claude-")) raw = kLongContextWindow;
            else raw = profile_window;
            const std::uint64_t v = raw == 0 ? kDefaultContextWindow : raw;
            std::optional<std::uint64_t> limit;
            if (auto text = string_map_get(auto_compact, parsed.base)) limit = model_auto_compact_parse(*text, v);
            if (!limit && profile_limit) limit = std::min(v, *profile_limit);
            CustomModelRecord r;
            r.autoCompactTokenLimit = limit;
            r.providerName = provider;
            r.profileId = p.id;
            r.alias = text::trimmed(string_map_get(aliases, parsed.base).value_or(""));
            r.baseUrl = text::trimmed(p.baseUrl);
            r.slug = parsed.base;
            r.model = std::move(parsed.base);
            r.contextWindow = raw;
            out.push_back(std::move(r));
        }
    }
    return out;
}

std::vector<CustomModelRecord> model_catalog_custom_records_for_profile(const RelayProfile& active,
                                                                        std::span<const RelayProfile> profiles) {
    std::vector<CustomModelRecord> records = model_catalog_custom_records(profiles);
    if (settings::is_vandrel_relay_profile(active)) {
        for (auto& r : records) r.slug = fmt::format("{}@{}", r.model, r.profileId);
        return records;
    }
    std::unordered_set<std::string> taken;
    for (std::string_view piece : relay::model_list_pieces(active.modelList))
        if (!piece.starts_with('#')) taken.insert(relay::model_suffix_parse(piece).base);
    for (std::string_view piece : relay::model_list_pieces(active.hiddenModels)) taken.insert(std::string(piece));
    for (auto& slug : model_catalog_bundled_slugs()) taken.insert(std::move(slug));
    for (auto& r : records) {
        const std::string m = text::trimmed(r.model);
        const std::string id = text::trimmed(r.profileId);
        std::string slug = m;
        if (taken.count(slug)) {
            slug = fmt::format("{}@{}", m, id);
            for (std::uint64_t n = 2; taken.count(slug); ++n) slug = fmt::format("{}@{}#{}", m, id, n);
        }
        taken.insert(slug);
        r.slug = std::move(slug);
    }
    return records;
}

std::vector<CustomModelRecord> models_cache_profile_entries(const RelayProfile& p) {
    std::vector<CustomModelRecord> out;
    const std::vector<RelayProfile> alone{p};
    std::unordered_set<std::string> seen;
    for (auto& slug : model_catalog_bundled_slugs()) seen.insert(std::move(slug));
    for (auto& r : model_catalog_custom_records(alone))
        if (seen.insert(text::trimmed(r.model)).second) out.push_back(std::move(r));
    return out;
}

void model_catalog_custom_entry(const std::vector<CustomModelRecord>& records, const Json& templ,
                                std::optional<std::uint64_t> default_window, std::uint64_t priority_base,
                                std::vector<Json>& out) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        const CustomModelRecord& r = records[i];
        const std::uint64_t window =
            r.contextWindow != 0 ? r.contextWindow : default_window.value_or(kDefaultContextWindow);
        std::string name = text::trimmed(r.alias);
        if (name.empty()) name = r.model;
        std::string base = text::trimmed(r.baseUrl);
        while (!base.empty() && base.back() == '/') base.pop_back();
        Json e = support::model_catalog_entry(templ, text::trimmed(r.slug), fmt::format("{} / {}", r.providerName, name),
                                              fmt::format("自定义供应商 · {} · {}", r.providerName, base), window,
                                              r.autoCompactTokenLimit, 1000 + priority_base + i);
        e["base_instructions"] = "";
        e.erase("minimal_client_version");
        out.push_back(std::move(e));
    }
}

std::vector<Json> model_catalog_template_entries(const std::vector<CustomModelRecord>& records,
                                                 std::optional<std::uint64_t> default_window,
                                                 std::uint64_t priority_offset, const Json* templ) {
    std::vector<Json> out;
    if (records.empty()) return out;
    std::optional<Json> bundled;
    if (!templ) bundled = model_catalog_bundled_template();
    const Json base = templ ? *templ : bundled.value_or(Json::object());
    model_catalog_custom_entry(records, base, default_window, priority_offset, out);
    return out;
}

Json custom_model_summary(const CustomModelRecord& r) {
    Json s = Json::object();
    s["id"] = r.slug;
    s["model"] = r.model;
    s["provider_id"] = r.profileId;
    s["display_name"] = fmt::format("{}/{}", r.providerName, r.alias.empty() ? r.model : r.alias);
    return s;
}

}  // namespace vv::catalog
