#pragma once
// Codex's models_cache.json: the model list Codex fetched, edited for the
// selected relay. Entries of the system's own (description "自定义供应商 · …"
// or "自定义模型 · …" and an integer priority of at least 1000) are replaced
// for a relay and removed for the official login; every other entry and key
// stays as it was. fetched_at is set to now whenever the file is written, so
// that Codex takes the list as fresh.
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "relay/neighbours.h"
#include "settings/settings.h"

namespace vv::relay {

inline constexpr std::string_view kModelsCacheFile = "models_cache.json";
// A fetched_at younger than this many whole seconds counts as fresh.
inline constexpr long long kModelsCacheFreshSeconds = 241;

bool models_cache_is_own_entry(const Json& entry);
void collect_model_slugs(const Json& entries, std::set<std::string>& slugs);
// "2024-05-01T08:09:10.123456Z" for the current time.
std::string models_cache_now_text();
// fetched_at parses as RFC 3339 and is less than 241 whole seconds old (or in the future).
bool models_cache_is_fresh(const Json& fetched_at);
// Deep equality in which object member order does not count.
bool json_equal_unordered(const Json& a, const Json& b);

Status models_cache_write_text(const std::filesystem::path& path, std::string_view text);
Status models_cache_touch(const std::filesystem::path& codex_home);
// `catalog` gives the entries a relay adds to the list.
Status models_cache_write_profile(const ModelCatalogServices& catalog, const std::filesystem::path& codex_home, const settings::RelayProfile& profile,
                                  std::span<const settings::RelayProfile> others,
                                  std::span<const std::string> aggregate_members = {});
Status models_cache_restore_official(const std::filesystem::path& codex_home);
Status models_cache_sync_active(const ModelCatalogServices& catalog, const std::filesystem::path& codex_home, const settings::BackendSettings& settings);

// The enabled profiles of the settings other than the one with `id`, in list order.
std::vector<settings::RelayProfile> relay_other_enabled_profiles(const settings::BackendSettings& settings,
                                                                 std::string_view id);
// The relay ids of the active aggregate's members, in its order; empty when
// no aggregate is active.
std::vector<std::string> relay_active_aggregate_members(const settings::BackendSettings& settings);

}  // namespace vv::relay
