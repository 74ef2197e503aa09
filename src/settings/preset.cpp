#include <fmt/format.h>

#include "settings/settings.h"

namespace vv::settings {

std::vector<RelayProfile> default_relay_profiles() {
    RelayProfile p;
    p.id = "default";
    p.name = std::string(kVandrelPresetName);
    p.enabled = true;
    p.baseUrl = std::string(kVandrelDefaultRelayEndpoint);
    p.upstreamBaseUrl = std::string(kVandrelDefaultRelayEndpoint);
    p.protocol = RelayProtocol::Responses;
    p.relayMode = RelayMode::PureApi;
    p.officialMixApiKey = false;
    p.directMode = false;
    // The endpoint holds no character that a TOML basic string must escape.
    p.configContents = fmt::format(
        "model_provider = \"vandrel\"\n"
        "\n"
        "[model_providers.vandrel]\n"
        "name = \"Vandrel API\"\n"
        "wire_api = \"responses\"\n"
        "requires_openai_auth = true\n"
        "base_url = \"{}\"\n",
        kVandrelDefaultRelayEndpoint);
    p.authContents = "{}\n";
    p.useCommonConfig = true;
    p.contextSelectionInitialized = true;
    p.modelInsertMode = RelayModelInsertMode::Patch;
    std::vector<RelayProfile> list;
    list.push_back(std::move(p));
    return list;
}

std::string default_active_relay_id() { return "default"; }

bool is_vandrel_relay_profile(const RelayProfile& p) {
    if (p.name == kVandrelPresetName) return true;
    if (p.configContents.find("model_provider = \"vandrel\"") != std::string::npos) return true;
    std::string_view url = p.upstreamBaseUrl;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url == kVandrelDefaultRelayEndpoint || url == kVandrelSecondRelayEndpoint || url == kVandrelApiEndpoint;
}

}  // namespace vv::settings
