#include "common/json_reader.h"
#include "settings/settings.h"

namespace vv::settings {

namespace {

const std::vector<std::string_view> kKeys = {
    "vandrelOnboardingCompleted",
    "vandrelApiKeyId",
    "vandrelApiKeyName",
    "vandrelApiKeyMasked",
    "vandrelCustomApiKeyId",
    "consoleServiceBaseUrl",
    "codexAppPath",
    "codexClientProfiles",
    "codexCloneDirs",
    "providerSyncEnabled",
    "providerSyncSavedProviders",
    "providerSyncManualProviders",
    "providerSyncLastSelectedProvider",
    "relayProfilesEnabled",
    "activeSelection",
    "enhancementsEnabled",
    "computerUseGuardEnabled",
    "codexAppPluginAutoExpand",
    "codexAppComposerMonitor",
    "codexAppSessionDelete",
    "codexAppMarkdownExport",
    "codexAppPasteFix",
    "codexAppForceChineseLocale",
    "codexAppFastStartup",
    "codexAppProjectMove",
    "codexAppThreadIdBadge",
    "codexAppConversationView",
    "codexAppThreadScrollRestore",
    "codexAppZedRemoteOpen",
    "zedRemoteOpenStrategy",
    "zedRemoteProjectRegistryEnabled",
    "zedRemoteSyncToZedSettings",
    "codexAppUpstreamWorktreeCreate",
    "codexAppNativeMenuPlacement",
    "codexAppNativeMenuLocalization",
    "codexAppServiceTierControls",
    "codexAppPetRealMouseLook",
    "codexGoalsEnabled",
    "launchMode",
    "relayBaseUrl",
    "relayApiKey",
    "relayProfiles",
    "relayCommonConfigContents",
    "relayContextConfigContents",
    "activeRelayId",
    "aggregateRelayProfiles",
    "activeAggregateRelayId",
};

Status read_key(BackendSettings& s, std::size_t i, const Json& x) {
    using json::read_value;
    switch (i) {
        case 0: return read_value(x, s.vandrelOnboardingCompleted);
        case 1: return read_value(x, s.vandrelApiKeyId);
        case 2: return read_value(x, s.vandrelApiKeyName);
        case 3: return read_value(x, s.vandrelApiKeyMasked);
        case 4: return read_value(x, s.vandrelCustomApiKeyId);
        case 5: return read_value(x, s.consoleServiceBaseUrl);
        case 6: return read_value(x, s.codexAppPath);
        case 7: return read_value(x, s.codexClientProfiles);
        case 8: return read_value(x, s.codexCloneDirs);
        case 9: return read_value(x, s.providerSyncEnabled);
        case 10: return read_value(x, s.providerSyncSavedProviders);
        case 11: return read_value(x, s.providerSyncManualProviders);
        case 12: return read_value(x, s.providerSyncLastSelectedProvider);
        case 13: return read_value(x, s.relayProfilesEnabled);
        case 14: return read_value(x, s.activeSelection);
        case 15: return read_value(x, s.enhancementsEnabled);
        case 16: return read_value(x, s.computerUseGuardEnabled);
        case 17: return read_value(x, s.codexAppPluginAutoExpand);
        case 18: return read_value(x, s.codexAppComposerMonitor);
        case 19: return read_value(x, s.codexAppSessionDelete);
        case 20: return read_value(x, s.codexAppMarkdownExport);
        case 21: return read_value(x, s.codexAppPasteFix);
        case 22: return read_value(x, s.codexAppForceChineseLocale);
        case 23: return read_value(x, s.codexAppFastStartup);
        case 24: return read_value(x, s.codexAppProjectMove);
        case 25: return read_value(x, s.codexAppThreadIdBadge);
        case 26: return read_value(x, s.codexAppConversationView);
        case 27: return read_value(x, s.codexAppThreadScrollRestore);
        case 28: return read_value(x, s.codexAppZedRemoteOpen);
        case 29: return read_value(x, s.zedRemoteOpenStrategy);
        case 30: return read_value(x, s.zedRemoteProjectRegistryEnabled);
        case 31: return read_value(x, s.zedRemoteSyncToZedSettings);
        case 32: return read_value(x, s.codexAppUpstreamWorktreeCreate);
        case 33: return read_value(x, s.codexAppNativeMenuPlacement);
        case 34: return read_value(x, s.codexAppNativeMenuLocalization);
        case 35: return read_value(x, s.codexAppServiceTierControls);
        case 36: return read_value(x, s.codexAppPetRealMouseLook);
        case 37: return read_value(x, s.codexGoalsEnabled);
        case 38: return read_value(x, s.launchMode);
        case 39: return read_value(x, s.relayBaseUrl);
        case 40: return read_value(x, s.relayApiKey);
        case 41: return read_value(x, s.relayProfiles);
        case 42: return read_value(x, s.relayCommonConfigContents);
        case 43: return read_value(x, s.relayContextConfigContents);
        case 44: return read_value(x, s.activeRelayId);
        case 45: return read_value(x, s.aggregateRelayProfiles);
        default: return read_value(x, s.activeAggregateRelayId);
    }
}

}  // namespace

const std::vector<std::string_view>& backend_settings_keys_for_tests() { return kKeys; }

BackendSettings settings_default() {
    BackendSettings s;
    s.codexAppNativeMenuPlacement = false;
    s.codexAppNativeMenuLocalization = false;
    return s;
}

Result<BackendSettings> backend_settings_deserialize(const Json& object) {
    if (!object.is_object()) return std::unexpected(json::invalid_type(object, "struct BackendSettings"));
    // The member initialisers are the missing-key defaults.
    BackendSettings s;
    for (auto it = object.begin(); it != object.end(); ++it) {
        std::size_t i = 0;
        while (i < kKeys.size() && kKeys[i] != it.key()) ++i;
        if (i == kKeys.size()) continue;
        if (auto st = read_key(s, i, it.value()); !st) return std::unexpected(std::move(st.error()));
    }
    return s;
}

Result<Json> backend_settings_serialize(const BackendSettings& s) {
    Json clients = Json::array();
    for (const auto& c : s.codexClientProfiles) {
        auto j = codex_client_profile_serialize(c);
        if (!j) return std::unexpected(std::move(j.error()));
        clients.push_back(std::move(*j));
    }
    Json aggregates = Json::array();
    for (const auto& a : s.aggregateRelayProfiles) aggregates.push_back(aggregate_relay_profile_serialize(a));

    Json o = Json::object();
    o["vandrelOnboardingCompleted"] = s.vandrelOnboardingCompleted;
    o["vandrelApiKeyId"] = s.vandrelApiKeyId ? Json(*s.vandrelApiKeyId) : Json(nullptr);
    o["vandrelApiKeyName"] = s.vandrelApiKeyName;
    o["vandrelApiKeyMasked"] = s.vandrelApiKeyMasked;
    o["vandrelCustomApiKeyId"] = s.vandrelCustomApiKeyId ? Json(*s.vandrelCustomApiKeyId) : Json(nullptr);
    o["consoleServiceBaseUrl"] = s.consoleServiceBaseUrl;
    o["codexAppPath"] = s.codexAppPath;
    o["codexClientProfiles"] = std::move(clients);
    o["codexCloneDirs"] = s.codexCloneDirs;
    o["providerSyncEnabled"] = s.providerSyncEnabled;
    o["providerSyncSavedProviders"] = s.providerSyncSavedProviders;
    o["providerSyncManualProviders"] = s.providerSyncManualProviders;
    o["providerSyncLastSelectedProvider"] = s.providerSyncLastSelectedProvider;
    o["relayProfilesEnabled"] = s.relayProfilesEnabled;
    o["activeSelection"] = active_selection_serialize(s.activeSelection);
    o["enhancementsEnabled"] = s.enhancementsEnabled;
    o["computerUseGuardEnabled"] = s.computerUseGuardEnabled;
    o["codexAppPluginAutoExpand"] = s.codexAppPluginAutoExpand;
    o["codexAppComposerMonitor"] = s.codexAppComposerMonitor;
    o["codexAppSessionDelete"] = s.codexAppSessionDelete;
    o["codexAppMarkdownExport"] = s.codexAppMarkdownExport;
    o["codexAppPasteFix"] = s.codexAppPasteFix;
    o["codexAppForceChineseLocale"] = s.codexAppForceChineseLocale;
    o["codexAppFastStartup"] = s.codexAppFastStartup;
    o["codexAppProjectMove"] = s.codexAppProjectMove;
    o["codexAppThreadIdBadge"] = s.codexAppThreadIdBadge;
    o["codexAppConversationView"] = s.codexAppConversationView;
    o["codexAppThreadScrollRestore"] = s.codexAppThreadScrollRestore;
    o["codexAppZedRemoteOpen"] = s.codexAppZedRemoteOpen;
    o["zedRemoteOpenStrategy"] = to_text(s.zedRemoteOpenStrategy);
    o["zedRemoteProjectRegistryEnabled"] = s.zedRemoteProjectRegistryEnabled;
    o["zedRemoteSyncToZedSettings"] = s.zedRemoteSyncToZedSettings;
    o["codexAppUpstreamWorktreeCreate"] = s.codexAppUpstreamWorktreeCreate;
    o["codexAppNativeMenuPlacement"] = s.codexAppNativeMenuPlacement;
    o["codexAppNativeMenuLocalization"] = s.codexAppNativeMenuLocalization;
    o["codexAppServiceTierControls"] = s.codexAppServiceTierControls;
    o["codexAppPetRealMouseLook"] = s.codexAppPetRealMouseLook;
    o["codexGoalsEnabled"] = s.codexGoalsEnabled;
    o["launchMode"] = to_text(s.launchMode);
    o["relayBaseUrl"] = s.relayBaseUrl;
    o["relayApiKey"] = s.relayApiKey;
    o["relayProfiles"] = relay_profile_list_serialize(s.relayProfiles);
    o["relayCommonConfigContents"] = s.relayCommonConfigContents;
    o["relayContextConfigContents"] = s.relayContextConfigContents;
    o["activeRelayId"] = s.activeRelayId;
    o["aggregateRelayProfiles"] = std::move(aggregates);
    o["activeAggregateRelayId"] = s.activeAggregateRelayId;
    return o;
}

BackendSettings backend_settings_clone(const BackendSettings& s) { return s; }

}  // namespace vv::settings
