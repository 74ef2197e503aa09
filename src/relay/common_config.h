#pragma once
// The common configuration that relay profiles share (the settings'
// relayCommonConfigContents and relayContextConfigContents, joined): prepared
// for one profile (whole, or limited to the MCP servers, skills and plugins
// its selection names), overlaid onto the profile's rendered configuration,
// and the context entries the user keeps in the live config.toml carried over.
// The common configuration never decides the provider, the model or the
// model catalogue: those keys are stripped from it first.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "settings/settings.h"
#include "toml/document.h"

namespace vv::relay {

// "mcp_servers", "skills", "plugins", in the order they are handled.
extern const std::vector<std::string> kContextTables;

std::string relay_config_strip_own_keys(std::string_view text);
Result<std::string> relay_config_prepare_common_config(std::string_view common, const settings::RelayProfile& p);
Result<std::string> relay_config_prepare_common_config_by_selection(std::string_view common,
                                                                    const settings::RelayContextSelection& selection);
void relay_config_keep_selected_entries(toml::Document& doc, const std::string& table,
                                        const std::vector<std::string>& names);
void relay_config_drop_disabled_context_entries(toml::Document& doc);
Result<std::string> relay_config_merge_common_config(std::string_view config, std::string_view prepared_common);
// Overlays `overlay` at `opath` onto `target` at `tpath`: tables merge key by
// key at every depth, everything else of the overlay wins.
Status toml_table_merge(toml::Document& target, const toml::Path& tpath, const toml::Document& overlay,
                        const toml::Path& opath);
Result<std::string> relay_config_apply_context_selection(const std::filesystem::path& codex_home,
                                                         std::string_view config, std::string_view common);
Result<std::string> relay_config_apply_context_keys(std::string_view config, std::string_view context_window,
                                                    std::string_view auto_compact_limit);

}  // namespace vv::relay
