#pragma once
// The Claude configuration's model records and the conversions the Claude
// integration makes of them: route ids of its own making, the inverse of a
// route map, the model entries of Claude desktop's gateway configuration, and
// the latest turn record of a Claude session in the statistics.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vv::claude {

struct ClaudeModel {
    std::string id;
    std::string displayName;
    bool supports1m = false;
    std::uint64_t contextWindow = 0;
    bool operator==(const ClaudeModel&) const = default;
};

// The manager program's Claude configuration ("desktopConfig" of its settings).
struct ClaudeConfig {
    std::string mode = "official";
    std::string officialAccountId;
    std::string sourceProfileId;
    std::string baseUrl;
    std::string model;
    std::vector<ClaudeModel> models;
    std::string opusModel;
    std::string sonnetModel;
    std::string haikuModel;
    bool applyDesktop = true;
    bool applyCli = true;
    bool enhanceDesktop = false;
    bool toolSearch = false;
    std::string effort;
    std::optional<std::uint8_t> compactPercent;
};

// A model counts as long-context from this window on; its route id then ends in "[1m]".
inline constexpr std::uint64_t kClaudeLongContextWindow = 1000000;

// Reads a model given as an object or as an array of at most four values in
// field order; missing values keep their defaults.
Status read_json(const Json& v, ClaudeModel& out);

// Model id -> route id (the Claude route id, "[1m]" appended for long-context
// models); a repeated id: the later model wins.
std::map<std::string, std::string> claude_route_ids(const std::vector<ClaudeModel>& models);
// Value (without one trailing "[1m]" or "[1M]") -> key; on a clash the entry
// last in key order wins.
std::map<std::string, std::string> claude_route_map_invert(const std::map<std::string, std::string>& routes);
// One entry per configured model for Claude desktop's `inferenceModels`.
Json claude_desktop_model_entries(const ClaudeConfig& config);
// The record of the session's latest Claude Code turn at or after `lower_bound_ms`.
std::optional<Json> claude_latest_turn_record(const Json& records,
                                                                 std::string_view session_id,
                                                                 std::uint64_t lower_bound_ms);
std::optional<Json> claude_latest_turn_record(std::span<const Json> records,
                                                                 std::string_view session_id,
                                                                 std::uint64_t lower_bound_ms);

}  // namespace vv::claude
