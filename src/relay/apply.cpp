#include "relay/apply.h"

#include "common/text.h"
#include "relay/models_cache.h"
#include "relay/official.h"
#include "relay/relay_config.h"
#include "relay/render.h"
#include "settings/codex_home_dir.h"
#include "support/codex_home.h"

namespace vv::relay {

namespace fs = std::filesystem;
using settings::RelayMode;

namespace {

Result<fs::path> codex_home_for(const std::optional<settings::CodexClientProfile>& client_profile) {
    if (client_profile) return client_profile->codexHome;
    return settings::codex_home_dir();
}

}  // namespace

std::string relay_config_common_text(const settings::BackendSettings& s) {
    std::string joined;
    for (const std::string* part : {&s.relayCommonConfigContents, &s.relayContextConfigContents}) {
        std::string_view t = text::trim(*part);
        if (t.empty()) continue;
        if (!joined.empty()) joined += "\n\n";
        joined += t;
    }
    return toml::normalize_config_text(joined);
}

Status launcher_apply_selection(const ConfigNeighbours& neighbours,
                                const std::optional<settings::CodexClientProfile>& client_profile,
                                const settings::BackendSettings& s, std::uint16_t helper_port) {
    const settings::ActiveSelection selection = settings::settings_effective_selection(s);
    if (selection.is_unset()) return {};
    if (!neighbours.catalog) return fail("the Codex configuration was handed no model catalogue");
    if (s.computerUseGuardEnabled && !neighbours.computer_use)
        return fail("the Codex configuration was handed no computer-use guard");
    const ModelCatalogServices& catalog = *neighbours.catalog;
    const ComputerUseServices* guard = s.computerUseGuardEnabled ? neighbours.computer_use.get() : nullptr;
    if (selection.is_official()) {
        auto home = codex_home_for(client_profile);
        if (!home) return std::unexpected(std::move(home.error()));
        return relay_config_apply_official(*home, std::nullopt, guard);
    }
    const settings::RelayProfile p = settings::settings_active_relay_profile(s);
    auto home = codex_home_for(client_profile);
    if (!home) return std::unexpected(std::move(home.error()));
    const std::string common = relay_config_common_text(s);
    const std::vector<settings::RelayProfile> others = relay_other_enabled_profiles(s, p.id);
    const std::vector<std::string> members = relay_active_aggregate_members(s);

    if (p.relayMode == RelayMode::Official && !p.officialMixApiKey) {
        std::optional<std::string> auth;
        if (!text::is_blank(p.authContents)) auth = p.authContents;
        return relay_config_apply_official(*home, auth, guard);
    }
    if (settings::is_vandrel_relay_profile(p) &&
        (p.relayMode == RelayMode::Aggregate || text::is_blank(relay_profile_effective_api_key(p))))
        return relay_config_apply_relay_profile(catalog, *home, p, common, others, helper_port, members);
    return relay_config_apply_relay_profile_with_auth(catalog, *home, p, common, others, guard, helper_port, members);
}

}  // namespace vv::relay
