#include "channels/options.h"

#include <unordered_set>

#include "common/json_reader.h"
#include "common/text.h"
#include "support/conversions.h"

namespace vv::channels {

namespace {

// The member as text: empty when missing or not a string.
std::string_view text_member(const Json& item, const char* key) {
    if (!item.is_object()) return {};
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

const Json* items_of(const Json& options) {
    if (!options.is_object()) return nullptr;
    auto it = options.find("items");
    if (it == options.end() || !it->is_array()) return nullptr;
    return &*it;
}

bool is_default(const Json& item) {
    if (!item.is_object()) return false;
    auto it = item.find("default");
    return it != item.end() && it->is_boolean() && it->get<bool>();
}

bool is_route_prefix(std::string_view p) {
    if (p.empty() || p.size() > 64) return false;
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(p.front())) return false;
    for (char c : p)
        if (!lower_or_digit(c) && c != '_' && c != '-') return false;
    return true;
}

// A positive JSON integer as its decimal text.
std::optional<std::string> positive_integer_text(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    auto it = item.find("context_window");
    if (it == item.end()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > 0) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() > 0) return std::to_string(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

HiddenItems channel_picker_hidden_items(const settings::RelayProfile& profile) {
    HiddenItems h;
    support::collect_trimmed_lines_into_set(profile.hiddenModels, h.models);
    for (auto& line : support::non_empty_trimmed_lines(profile.hiddenChannels)) h.channels.insert(std::move(line));
    return h;
}

bool channel_picker_item_visible(const HiddenItems& hidden, const Json& item) {
    auto hidden_in = [](const std::set<std::string>& set, std::string_view value) {
        return !value.empty() && set.contains(std::string(value));
    };
    if (!hidden.models.empty() &&
        (hidden_in(hidden.models, text_member(item, "model")) || hidden_in(hidden.models, text_member(item, "routed_model"))))
        return false;
    if (!hidden.channels.empty() && hidden_in(hidden.channels, text_member(item, "route_key"))) return false;
    return true;
}

Json channel_picker_build_options(const Json& catalog, const settings::RelayProfile& profile) {
    HiddenItems hidden = channel_picker_hidden_items(profile);
    Json out = catalog.is_object() ? catalog : Json::object();
    Json kept = Json::array();
    if (const Json* items = items_of(catalog))
        for (const Json& item : *items)
            if (channel_picker_item_visible(hidden, item)) kept.push_back(item);
    out["items"] = std::move(kept);
    return out;
}

Json channel_picker_options_response(const Json& catalog, const settings::RelayProfile& profile) {
    Json out = channel_picker_build_options(catalog, profile);
    out["status"] = "ok";
    return out;
}

namespace {

// The items the rules look at, in catalogue order.
using ItemView = std::vector<const Json*>;

ItemView all_items(const Json& options) {
    ItemView out;
    if (const Json* items = items_of(options))
        for (const Json& item : *items) out.push_back(&item);
    return out;
}

bool view_has_default(const ItemView& items, std::string_view model) {
    for (const Json* item : items)
        if (text_member(*item, "model") == model && is_default(*item)) return true;
    return false;
}

std::optional<std::string> routed_model_in(const ItemView& items, std::string_view requested) {
    std::unordered_set<std::string_view> models;
    for (const Json* item : items)
        if (item->is_object() && item->contains("model") && (*item)["model"].is_string())
            models.insert((*item)["model"].get_ref<const std::string&>());
    if (models.contains(requested)) return std::nullopt;
    for (const Json* item : items)
        if (item->is_object() && item->contains("routed_model") && (*item)["routed_model"].is_string() &&
            (*item)["routed_model"].get_ref<const std::string&>() == requested)
            return std::string(requested);
    auto slash = requested.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view prefix = requested.substr(0, slash);
    std::string_view rest = requested.substr(slash + 1);
    if (!is_route_prefix(prefix) || !models.contains(rest)) return std::nullopt;
    if (view_has_default(items, rest)) return std::string(rest);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> channel_picker_routed_model_for_tests(const Json& options, std::string_view requested) {
    return routed_model_in(all_items(options), requested);
}

Status channel_picker_default_channel_for_tests(const Json& options, std::string_view requested) {
    if (view_has_default(all_items(options), requested)) return {};
    return fail(kNoDefaultChannel);
}

Result<std::optional<std::string>> channel_picker_choose(const Json& catalog, const settings::RelayProfile& profile,
                                                         std::string_view requested) {
    HiddenItems hidden = channel_picker_hidden_items(profile);
    ItemView visible;
    for (const Json* item : all_items(catalog))
        if (channel_picker_item_visible(hidden, *item)) visible.push_back(item);
    if (auto routed = routed_model_in(visible, requested)) return routed;
    if (view_has_default(visible, requested)) return std::optional<std::string>();
    return fail(kNoDefaultChannel);
}

void channel_catalog_models_text(settings::RelayProfile& profile, const Json& catalog) {
    Json windows = Json::object();
    if (const Json* items = items_of(catalog)) {
        for (const Json& item : *items) {
            if (!item.is_object() || !item.contains("model") || !item["model"].is_string()) continue;
            const std::string& model = item["model"].get_ref<const std::string&>();
            std::optional<std::string> window = positive_integer_text(item);
            if (!window) {
                std::string_view last = model;
                if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
                if (!text::to_lower_ascii(last).starts_with("claude-")) continue;
                window = "1000000";
            }
            std::string_view routed = text_member(item, "routed_model");
            if (!routed.empty()) windows[std::string(routed)] = *window;
            if (is_default(item)) windows[model] = *window;
        }
    }
    auto windows_text = json::to_compact(windows);
    profile.modelWindows = windows_text ? std::move(*windows_text) : std::string();
    profile.contextWindow.clear();
    profile.modelLongContext.clear();
}

std::vector<std::string> channel_catalog_default_models(const Json& catalog) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto push = [&](const std::string& id) {
        if (!id.empty() && seen.insert(id).second) out.push_back(id);
    };
    if (const Json* items = items_of(catalog)) {
        for (const Json& item : *items) {
            if (!item.is_object() || !item.contains("model") || !item["model"].is_string()) continue;
            push(item["model"].get<std::string>());
            if (!is_default(item) && item.contains("routed_model") && item["routed_model"].is_string())
                push(item["routed_model"].get<std::string>());
        }
    }
    return out;
}

}  // namespace vv::channels
