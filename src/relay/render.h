#pragma once
// One relay profile turned into the Codex home's config.toml (and, for most
// profiles, auth.json): the provider id and model at the top, one provider
// table whose base_url is the relay's upstream address or the local helper
// URL, and whose experimental_bearer_token carries the relay key unless
// Codex takes the key from auth.json. The pipeline: common configuration,
// the profile's own configuration, the overlay, the live file's context
// entries, the context-window keys, the model catalogue, then the writer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "relay/neighbours.h"
#include "settings/settings.h"

namespace vv::relay {

// `catalog` holds the model catalogue's rules; `computer_use` is the guard
// whose edits config.toml gets, null when the guard is off.
Status relay_config_apply_relay_profile(const ModelCatalogServices& catalog, const std::filesystem::path& codex_home,
                                        const settings::RelayProfile& p, std::string_view common,
                                        std::span<const settings::RelayProfile> others, std::uint16_t helper_port,
                                        std::span<const std::string> aggregate_members = {});
Status relay_config_apply_relay_profile_with_auth(const ModelCatalogServices& catalog,
                                                  const std::filesystem::path& codex_home,
                                                  const settings::RelayProfile& p, std::string_view common,
                                                  std::span<const settings::RelayProfile> others,
                                                  const ComputerUseServices* computer_use, std::uint16_t helper_port,
                                                  std::span<const std::string> aggregate_members = {});
// (config.toml text, auth.json text); writes the catalogue and the models
// cache. `aggregate_members`: relay_active_aggregate_members when p is the
// active aggregate.
Result<std::pair<std::string, std::string>> relay_config_render_profile_files(
    const ModelCatalogServices& catalog, const std::filesystem::path& codex_home, const settings::RelayProfile& p,
    std::string_view common, std::span<const settings::RelayProfile> others, std::uint16_t helper_port,
    std::span<const std::string> aggregate_members = {});
// Steps 1 to 6 of the pipeline: the config.toml text before the writer.
Result<std::string> relay_config_render_profile_pipeline(const ModelCatalogServices& catalog,
                                                         const std::filesystem::path& codex_home,
                                                         const settings::RelayProfile& p, std::string_view common,
                                                         std::span<const settings::RelayProfile> others,
                                                         std::uint16_t helper_port,
                                                         std::span<const std::string> aggregate_members = {});
Result<std::string> relay_config_render_profile_config(const std::optional<std::filesystem::path>& codex_home,
                                                       const settings::RelayProfile& p, std::uint16_t helper_port);
Result<std::string> relay_config_profile_auth_text(const std::filesystem::path& codex_home,
                                                   std::string_view auth_contents);
std::string relay_config_hoist_provider_table(std::string_view text);
Status relay_config_write_rendered_config(const std::filesystem::path& codex_home, std::string_view config);
Status relay_config_write_rendered_files(const std::filesystem::path& codex_home, std::string_view config,
                                         const std::string& auth, const ComputerUseServices* computer_use);

}  // namespace vv::relay
