#pragma once
// The Claude setup as the manager program keeps it: the configuration record
// in its settings, where the Claude files lie, the gateway entry Claude
// desktop must hold for a configuration, and the check of a route address.
// Nothing here writes a file or keeps state between calls.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "claude/claude_models.h"
#include "common/json.h"

namespace vv::claude {

namespace fs = std::filesystem;

// The id of the gateway entry the manager program writes into Claude
// desktop's configuration library; "appliedId" must name it and the entry
// file is "configLibrary/<id>.json". Must equal the manager program's value.
inline constexpr std::string_view kClaudeDesktopEntryId = "6f1c3b52-9a7e-4d21-8c0b-3e5f7a9d2b14";

// Object form (exact keys, others skipped) or array form (values in field
// order); the reader's fixed failure texts ("invalid type: null, expected a string").
Result<ClaudeConfig> claude_config_from_json(const Json& value);

// Where the Claude files are, resolved for every request.
struct ClaudeTargets {
    fs::path claude_code_settings;  // <home>/.claude/settings.json
    fs::path desktop_data_dir;      // <home>/AppData/Local/Claude-3p, or the manager's choice
    fs::path manager_dir;           // <home>/.veroriroveruz/claude
};

ClaudeTargets claude_target_paths(const fs::path& home);
// Home folder, defaults, then the manager settings' choice of Claude
// desktop's data folder. Missing or unreadable manager settings: the
// defaults; settings that are not JSON: "target.manager_settings".
Result<ClaudeTargets> claude_targets_resolve();
Result<ClaudeTargets> claude_targets_resolve_in(const fs::path& home, const fs::path& data_dir);

Json claude_targets_to_json(const ClaudeTargets& t);
Result<ClaudeTargets> claude_targets_from_json(const Json& v);

// A UUID in one of its four text forms (32 digits, hyphenated, braced, URN).
std::optional<std::array<std::uint8_t, 16>> uuid_parse_any(std::string_view text);
// 8-4-4-4-12 hexadecimal digits of either case.
bool is_hyphenated_uuid(std::string_view text);

// The gateway entry Claude desktop must hold for this configuration and key.
Json claude_desktop_inference_config(const ClaudeConfig& config, std::string_view key);

// Trims, checks (http or https with a host; no credentials, query or
// fragment) and reduces the address: trailing "/" removed, then one "/v1".
Result<std::string> claude_route_url_validate(std::string_view url);

// {"id":…,"displayName":…,"supports1m":…,"contextWindow":…}, compact.
void claude_model_serialize(const ClaudeModel& model, std::string& out);
std::string claude_models_serialize(const std::vector<ClaudeModel>& models);

// Whether the address's host is a loopback address (127.0.0.0/8, ::1, localhost).
bool url_host_is_loopback(std::string_view url);

}  // namespace vv::claude
