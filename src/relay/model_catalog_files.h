#pragma once
// The per-profile model catalogue that config.toml's model_catalog_json names
// ("model-catalogs/{id}.json" in the Codex home), for profiles whose models
// need more than plain names: own windows, display names, hidden models,
// models of other relays, a preferred first model.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "relay/neighbours.h"
#include "settings/settings.h"

namespace vv::relay {

inline constexpr std::string_view kContextWindowLabel = "上下文大小";
inline constexpr std::string_view kAutoCompactLabel = "压缩上下文大小";

// A blank text is no limit; otherwise "+"? digits, greater than 0: "{label}必须是正整数"
// (the number parser's message as cause) or "{label}必须大于 0". Values above
// the largest TOML integer are refused as not positive integers, since they
// cannot be written into config.toml.
Result<std::optional<std::uint64_t>> relay_config_parse_positive_limit(std::string_view text, std::string_view label);

// The file name of a profile's catalogue: small ASCII letters, digits, '-'
// and '_' stay, every other byte becomes "%XX" (upper-case hex), so no two
// profile ids share a file, even where the file system ignores letter case.
std::string relay_config_catalog_file_name(std::string_view profile_id);
// "model-catalogs/{file name}.json".
std::string relay_config_catalog_relative_path(std::string_view profile_id);
// The name earlier versions gave the file (every character but ASCII letters,
// digits, '-' and '_' became one '-'); still recognised where config.toml names it.
std::string relay_config_catalog_legacy_file_name(std::string_view profile_id);
std::string relay_config_catalog_legacy_relative_path(std::string_view profile_id);
// A top-level string value read line by line: trimmed, one pair of surrounding quotes dropped.
std::optional<std::string> relay_config_top_level_string(std::string_view config_text, std::string_view key);

// The catalogue, or none when the profile needs none; `catalog` holds the
// rules. `aggregate_members`: the members' relay ids, in order, when the
// profile is the active aggregate (relay_active_aggregate_members).
Result<std::optional<Json>> relay_config_build_model_catalog(
    const ModelCatalogServices& catalog, const settings::RelayProfile& profile, std::span<const settings::RelayProfile> others,
    const std::optional<std::string>& current_model, std::span<const std::string> aggregate_members = {});
Status relay_config_write_model_catalog(const std::filesystem::path& codex_home, std::string_view relative_path,
                                        const Json& catalog);
// Refreshes the models cache, writes the catalogue when one is needed and
// points config_text's model_catalog_json at it; returns the final text.
Result<std::string> relay_config_apply_model_catalog(const ModelCatalogServices& catalog,
                                                     const std::filesystem::path& codex_home,
                                                     const settings::RelayProfile& profile,
                                                     std::string_view config_text,
                                                     std::span<const settings::RelayProfile> others,
                                                     std::span<const std::string> aggregate_members = {});
// Rebuilds the active profile's catalogue file (config.toml is not changed).
Status relay_config_sync_active_model_catalog(const ModelCatalogServices& catalog,
                                              const std::filesystem::path& codex_home,
                                              const settings::BackendSettings& settings);

}  // namespace vv::relay
