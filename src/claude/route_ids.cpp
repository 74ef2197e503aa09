// Routed model ids for the configured models and the catalogue's names.
#include "claude/route_ids.h"

#include "claude/claude.h"
#include "common/text.h"

namespace vv::claude {

namespace {

constexpr std::string_view kLongContextBeta = "context-1m-2025-08-07";

bool name_acceptable(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 512) return false;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = text::decode_utf8(s, i);
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || text::is_unicode_whitespace(cp)) return false;
    }
    return true;
}

std::uint64_t positive_integer(const Json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    auto v = it->get<std::int64_t>();
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

std::uint64_t item_window(const Json& item) {
    if (auto w = positive_integer(item, "context_window")) return w;
    if (auto w = positive_integer(item, "max_input_tokens")) return w;
    auto lc = item.find("long_context");
    auto beta = item.find("long_context_beta");
    if (lc != item.end() && lc->is_boolean() && lc->get<bool>() && beta != item.end() && beta->is_string() &&
        beta->get_ref<const std::string&>() == kLongContextBeta)
        return kClaudeLongContextWindow;
    return 0;
}

}  // namespace

std::string claude_route_model_id_for_window(std::string_view name, std::uint64_t context_window) {
    std::string id = claude_route_model_id(name);
    if (context_window >= kClaudeLongContextWindow) id += "[1m]";
    return id;
}

std::string_view claude_model_strip_1m(std::string_view id) {
    if (id.size() > 3 && (id.ends_with("[1m]") || id.ends_with("[1M]"))) id.remove_suffix(4);
    return id;
}

NativeModelRoutes claude_config_model_routes(const ClaudeConfig& config) {
    return claude_route_ids(config.models);
}

std::map<std::string, std::uint64_t> claude_model_items(const Json& catalogue) {
    std::map<std::string, std::uint64_t> names;
    if (!catalogue.is_object()) return names;
    auto items = catalogue.find("items");
    if (items == catalogue.end() || !items->is_array()) return names;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        for (const char* key : {"model", "routed_model"})
            if (auto it = item.find(key); it != item.end() && name_acceptable(*it)) names[it->get<std::string>()] = 0;
    }
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto window = item_window(item);
        if (auto it = item.find("routed_model"); it != item.end() && name_acceptable(*it))
            names[it->get<std::string>()] = window;
        auto def = item.find("default");
        if (def != item.end() && def->is_boolean() && def->get<bool>())
            if (auto it = item.find("model"); it != item.end() && name_acceptable(*it))
                names[it->get<std::string>()] = window;
    }
    return names;
}

ReverseRoutes claude_native_routes_invert(const NativeModelRoutes& routes) {
    return claude_route_map_invert(routes);
}

}  // namespace vv::claude
