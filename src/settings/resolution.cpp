#include "common/text.h"
#include "settings/store.h"
#include "settings/settings.h"

namespace vv::settings {

namespace {

// A profile built from the settings' own fields: the placeholder's flags and
// the legacy single-relay address and key.
RelayProfile legacy_profile(const BackendSettings& s, std::string id) {
    RelayProfile p = relay_profile_placeholder();
    p.id = std::move(id);
    p.baseUrl = s.relayBaseUrl;
    p.upstreamBaseUrl = s.relayBaseUrl;
    p.apiKey = s.relayApiKey;
    return p;
}

bool is_default_only(const std::vector<RelayProfile>& list) {
    if (list.size() != 1) return false;
    if (relay_profile_eq(list[0], relay_profile_placeholder())) return true;
    return relay_profile_eq(list[0], default_relay_profiles().front());
}

const RelayProfile* find_profile(const BackendSettings& s, std::string_view id) {
    for (const auto& p : s.relayProfiles)
        if (p.id == id) return &p;
    return nullptr;
}

bool relay_choice_is_vandrel(const BackendSettings& s, const std::string& profile_id) {
    if (const RelayProfile* p = find_profile(s, profile_id)) return is_vandrel_relay_profile(*p);
    return text::iequals_ascii(profile_id, "vandrel");
}

}  // namespace

RelayProfile relay_profile_placeholder() {
    RelayProfile p;
    p.id = "default";
    p.name = "默认中转";
    p.enabled = true;
    p.protocol = RelayProtocol::Responses;
    p.officialMixApiKey = false;
    p.directMode = false;
    p.useCommonConfig = true;
    p.contextSelectionInitialized = false;
    p.modelInsertMode = RelayModelInsertMode::Patch;
    p.relayMode = RelayMode::Official;
    return p;
}

bool relay_profile_eq(const RelayProfile& a, const RelayProfile& b) { return a == b; }

ActiveSelection settings_effective_selection(const BackendSettings& s) {
    if (!s.activeSelection.is_unset()) return s.activeSelection;
    if (!s.relayProfilesEnabled) return ActiveSelection::official_live();
    std::string id = text::trimmed(s.activeRelayId);
    if (id.empty()) return ActiveSelection::unset();
    return ActiveSelection::relay(std::move(id));
}

bool settings_selection_is_official(const BackendSettings& s) { return settings_effective_selection(s).is_official(); }

void settings_set_active_selection(BackendSettings& s, const ActiveSelection& selection) {
    if (selection.is_official()) s.relayProfilesEnabled = false;
    if (selection.is_relay()) {
        s.relayProfilesEnabled = true;
        s.activeRelayId = selection.profileId;
    }
    s.activeSelection = selection;
}

bool settings_fill_legacy_selection(BackendSettings& s) {
    if (!s.activeSelection.is_unset()) return false;
    if (!s.relayProfilesEnabled) {
        s.activeSelection = ActiveSelection::official_live();
        return true;
    }
    std::string id = text::trimmed(s.activeRelayId);
    if (id.empty()) return false;
    s.activeSelection = ActiveSelection::relay(std::move(id));
    return true;
}

RelayProfile settings_active_relay_profile(const BackendSettings& s) {
    if (s.activeRelayId == "default" && is_default_only(s.relayProfiles) &&
        (!s.relayBaseUrl.empty() || !s.relayApiKey.empty())) {
        RelayProfile p = legacy_profile(s, "default");
        p.officialMixApiKey = true;
        p.relayMode = RelayMode::MixedApi;
        return p;
    }
    if (const RelayProfile* p = find_profile(s, s.activeRelayId)) return *p;
    return legacy_profile(s, s.activeRelayId.empty() ? std::string("default") : s.activeRelayId);
}

std::optional<AggregateRelayProfile> settings_active_aggregate_profile(const BackendSettings& s) {
    const RelayProfile* p = find_profile(s, s.activeRelayId);
    if (!p || p->relayMode != RelayMode::Aggregate) return std::nullopt;
    std::string id = text::trimmed(s.activeAggregateRelayId);
    if (id.empty()) id = p->id;
    if (id != p->id) return std::nullopt;
    for (const auto& a : s.aggregateRelayProfiles)
        if (a.id == id) return a;
    return std::nullopt;
}

bool Store::active_relay_ready(const BackendSettings& s) const {
    if (settings_active_aggregate_profile(s)) return true;
    return rules_->routes_via_chat_base_url(settings_active_relay_profile(s));
}

bool settings_needs_onboarding(const BackendSettings& s, const std::optional<ActiveSelection>& client_selection) {
    if (s.vandrelOnboardingCompleted) return false;
    if (client_selection && !client_selection->is_unset()) {
        if (client_selection->is_official()) return false;
        return relay_choice_is_vandrel(s, client_selection->profileId);
    }
    ActiveSelection effective = settings_effective_selection(s);
    if (effective.is_unset()) return true;
    if (effective.is_official()) return false;
    return relay_choice_is_vandrel(s, effective.profileId);
}

void settings_select_vandrel_preset(BackendSettings& s) {
    RelayProfile preset = default_relay_profiles().front();
    std::string chosen;
    for (const auto& p : s.relayProfiles) {
        if (is_vandrel_relay_profile(p)) {
            chosen = p.id;
            break;
        }
    }
    bool found = false;
    for (const auto& p : s.relayProfiles) found = found || is_vandrel_relay_profile(p);
    if (!found) {
        chosen = "vandrel";
        for (unsigned n = 2; find_profile(s, chosen); ++n) chosen = "vandrel-" + std::to_string(n);
        preset.id = chosen;
        s.relayProfiles.insert(s.relayProfiles.begin(), std::move(preset));
    }
    settings_set_active_selection(s, ActiveSelection::relay(chosen));
}

bool settings_active_relay_is_vandrel(const BackendSettings& s) {
    if (s.launchMode != LaunchMode::Patch) return false;
    if (!settings_effective_selection(s).is_relay()) return false;
    return is_vandrel_relay_profile(settings_active_relay_profile(s));
}

}  // namespace vv::settings
