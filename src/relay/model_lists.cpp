#include "relay/model_lists.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "relay/model_suffix.h"
#include "support/conversions.h"

namespace vv::relay {

Json string_map(std::string_view text) {
    if (text::is_blank(text)) return Json::object();
    auto v = json::parse(text);
    if (!v || !v->is_object()) return Json::object();
    for (const auto& item : v->items())
        if (!item.value().is_string()) return Json::object();
    return std::move(*v);
}

std::optional<std::string> string_map_get(const Json& map, std::string_view key) {
    if (!map.is_object()) return std::nullopt;
    auto it = map.find(std::string(key));
    if (it == map.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

namespace {

// The trimmed line cut before its first "[" and trimmed again.
std::string line_base(std::string_view line) {
    std::string_view t = text::trim(line);
    if (auto bracket = t.find('['); bracket != std::string_view::npos) t = text::trim(t.substr(0, bracket));
    return std::string(t);
}

std::string last_segment_lower(std::string_view entry) {
    if (auto slash = entry.rfind('/'); slash != std::string_view::npos) entry = entry.substr(slash + 1);
    return text::to_lower_ascii(entry);
}

}  // namespace

std::pair<std::string, std::map<std::string, std::string>> model_list_parse_text(std::string_view text) {
    std::vector<std::string> names;
    std::map<std::string, std::string> table;
    for (std::string_view item : model_list_pieces(text)) {
        ModelSuffix parsed = model_suffix_parse(item);
        if (parsed.window) table[parsed.base] = std::to_string(*parsed.window);
        names.push_back(std::move(parsed.base));
    }
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) joined += '\n';
        joined += names[i];
    }
    return {std::move(joined), std::move(table)};
}

ModelListEntries relay_profile_model_list_entries(const RelayProfile& p) {
    std::set<std::string> hidden;
    support::collect_trimmed_lines_into_set(p.hiddenModels, hidden);
    ModelListEntries out;
    bool first = true;
    for (std::string_view line : text::split_lines(p.modelList)) {
        std::string base = line_base(line);
        if (!base.empty() && hidden.count(base)) continue;
        if (!first) out.text += '\n';
        out.text += line;
        first = false;
    }
    if (!text::is_blank(p.modelWindows)) {
        Json windows = string_map(p.modelWindows);
        for (const auto& item : windows.items()) out.windows[item.key()] = item.value().get<std::string>();
    } else if (p.modelList.find('[') != std::string::npos) {
        auto [names, table] = model_list_parse_text(out.text);
        out.text = std::move(names);
        out.windows = std::move(table);
    }
    if (settings::is_vandrel_relay_profile(p)) {
        std::vector<std::string> entries;
        for (std::string_view line : text::split_lines(out.text)) entries.emplace_back(line);
        entries.push_back(p.model);
        for (const auto& e : entries)
            if (last_segment_lower(e).starts_with("claude-") && !out.windows.count(e))
                out.windows[e] = std::to_string(kLongContextWindow);
        for (const auto& e : entries)
            if (auto w = model_catalog_profile_model_window(p, e)) out.windows[e] = std::to_string(*w);
    }
    return out;
}

std::vector<std::string> model_ids_from_list_text(std::string_view list_text, std::set<std::string>& seen) {
    std::vector<std::string> ids;
    for (std::string_view piece : model_list_pieces(list_text)) {
        std::string base = model_suffix_parse(piece).base;
        if (!base.empty() && seen.insert(base).second) ids.push_back(std::move(base));
    }
    return ids;
}

std::vector<std::string> relay_profile_model_ids(const RelayProfile& p) {
    std::set<std::string> seen;
    return model_ids_from_list_text(relay_profile_model_list_entries(p).text, seen);
}

std::optional<std::string> model_catalog_pick_preferred_default(const std::vector<std::string>& ids) {
    for (std::string_view preferred : kPreferredModels)
        if (std::find(ids.begin(), ids.end(), preferred) != ids.end()) return std::string(preferred);
    return std::nullopt;
}

std::optional<std::string> relay_profile_default_model(const RelayProfile& p) {
    auto ids = relay_profile_model_ids(p);
    if (settings::is_vandrel_relay_profile(p))
        if (auto preferred = model_catalog_pick_preferred_default(ids)) return preferred;
    if (ids.empty()) return std::nullopt;
    return ids.front();
}

void model_catalog_order_preferred(std::vector<std::string>& ids) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (std::string_view preferred : kPreferredModels)
        if (std::find(ids.begin(), ids.end(), preferred) != ids.end()) out.emplace_back(preferred);
    auto is_preferred = [](const std::string& id) {
        return std::find(std::begin(kPreferredModels), std::end(kPreferredModels), id) != std::end(kPreferredModels);
    };
    for (auto& id : ids)
        if (!is_preferred(id)) out.push_back(std::move(id));
    ids = std::move(out);
}

std::vector<std::string> model_ids_unique(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& id : ids) {
        std::string t = text::trimmed(id);
        if (t.empty() || !seen.insert(t).second) continue;
        out.push_back(std::move(t));
    }
    return out;
}

std::optional<std::uint64_t> model_catalog_profile_model_window(const RelayProfile& p, std::string_view model) {
    if (model.empty() || !settings::is_vandrel_relay_profile(p)) return std::nullopt;
    if (text::is_blank(p.modelWindowOverrides)) return std::nullopt;
    auto parsed = json::parse(p.modelWindowOverrides);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    for (const auto& item : parsed->items())
        if (!item.value().is_string()) return std::nullopt;
    if (auto it = parsed->find(std::string(model)); it != parsed->end())
        return model_suffix_parse_window(it->get_ref<const std::string&>());
    for (const auto& item : parsed->items()) {
        const std::string suffix = "/" + item.key();
        if (model.size() > suffix.size() - 1 && model.ends_with(suffix))
            return model_suffix_parse_window(item.value().get_ref<const std::string&>());
    }
    return std::nullopt;
}

std::string model_catalog_provider_label(const RelayProfile& p, std::string_view name) {
    std::string trimmed = text::trimmed(name);
    if (settings::is_vandrel_relay_profile(p)) return fmt::format("{} / {}", "Vandrel", trimmed);
    return trimmed;
}

std::optional<settings::RelayProtocol> relay_profile_model_protocol(const RelayProfile& p, std::string_view model) {
    const std::string key = text::trimmed(model);
    if (key.empty() || text::is_blank(p.modelProtocols)) return std::nullopt;
    auto parsed = json::parse(p.modelProtocols);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    std::string v = text::to_lower_ascii(text::trim(it->get_ref<const std::string&>()));
    std::erase_if(v, [](char c) { return c == ' ' || c == '-' || c == '_'; });
    if (v == "responses" || v == "response") return settings::RelayProtocol::Responses;
    if (v == "chatcompletions" || v == "chatcompletion" || v == "chat") return settings::RelayProtocol::ChatCompletions;
    return std::nullopt;
}

}  // namespace vv::relay
