#include "claude/claude_models.h"

#include <array>

#include "claude/claude.h"
#include "common/json.h"
#include "common/json_reader.h"

namespace vv::claude {

namespace {

constexpr std::array<json::Field, 4> kClaudeModelFields{{
    {"id", false},
    {"displayName", false},
    {"supports1m", false},
    {"contextWindow", false},
}};

bool is_long_context(const ClaudeModel& m) { return m.contextWindow >= kClaudeLongContextWindow; }

bool is_string(const Json& record, const char* key, std::string_view want) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

Status read_json(const Json& v, ClaudeModel& out) {
    return json::read_record(v, "ClaudeModel", kClaudeModelFields, [&](std::size_t i, const Json& x) -> Status {
        switch (i) {
            case 0: return json::read_value(x, out.id);
            case 1: return json::read_value(x, out.displayName);
            case 2: return json::read_value(x, out.supports1m);
            default: return json::read_value(x, out.contextWindow);
        }
    });
}

std::map<std::string, std::string> claude_route_ids(const std::vector<ClaudeModel>& models) {
    std::map<std::string, std::string> routes;
    for (const auto& m : models) {
        std::string route = claude::claude_route_model_id(m.id);
        if (is_long_context(m)) route += "[1m]";
        routes.insert_or_assign(m.id, std::move(route));
    }
    return routes;
}

std::map<std::string, std::string> claude_route_map_invert(const std::map<std::string, std::string>& routes) {
    std::map<std::string, std::string> inverted;
    for (const auto& [key, value] : routes) {
        std::string_view k = value;
        if (k.size() >= 4 && (k.ends_with("[1m]") || k.ends_with("[1M]"))) k.remove_suffix(4);
        inverted.insert_or_assign(std::string(k), key);
    }
    return inverted;
}

Json claude_desktop_model_entries(const ClaudeConfig& config) {
    Json entries = Json::array();
    const std::pair<const std::string*, const char*> families[] = {
        {&config.opusModel, "opus"}, {&config.sonnetModel, "sonnet"}, {&config.haikuModel, "haiku"}};
    for (const auto& m : config.models) {
        Json e = Json::object();
        e["name"] = m.id;
        if (!m.displayName.empty()) e["labelOverride"] = m.displayName;
        if (is_long_context(m)) e["supports1m"] = true;
        for (const auto& [family_model, tier] : families) {
            if (m.id == *family_model) {
                e["anthropicFamilyTier"] = tier;
                e["isFamilyDefault"] = true;
            }
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

std::optional<Json> claude_latest_turn_record(const Json& records, std::string_view session_id,
                                              std::uint64_t lower_bound_ms) {
    if (!records.is_array()) return std::nullopt;
    return claude_latest_turn_record(std::span<const Json>(records.get_ref<const Json::array_t&>()), session_id,
                                     lower_bound_ms);
}

std::optional<Json> claude_latest_turn_record(std::span<const Json> records, std::string_view session_id,
                                              std::uint64_t lower_bound_ms) {
    const Json* best = nullptr;
    std::uint64_t best_ms = 0;
    for (const auto& r : records) {
        if (!r.is_object() || !is_string(r, "sessionId", session_id) || !is_string(r, "surface", "code") ||
            !is_string(r, "origin", "turn"))
            continue;
        auto ts = r.find("ts");
        if (ts == r.end()) continue;
        auto ms = claude::json_timestamp_to_ms(*ts);
        if (!ms || *ms < lower_bound_ms) continue;
        // ">=": of equal times the later record wins.
        if (!best || *ms >= best_ms) {
            best = &r;
            best_ms = *ms;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace vv::claude
