#include "common/json_reader.h"
#include "settings/settings.h"

namespace vv::settings {

namespace {

constexpr json::Field kContextFields[] = {{"mcpServers"}, {"skills"}, {"plugins"}};

// Declaration order, which is also the order of the array form.
constexpr json::Field kProfileFields[] = {
    {"id", true},         {"name", true},
    {"enabled"},          {"model"},
    {"baseUrl"},          {"upstreamBaseUrl"},
    {"apiKey"},           {"protocol"},
    {"relayMode"},        {"officialMixApiKey"},
    {"directMode"},       {"testModel"},
    {"configContents"},   {"authContents"},
    {"useCommonConfig"},  {"contextSelection"},
    {"contextSelectionInitialized"}, {"contextWindow"},
    {"autoCompactLimit"}, {"modelInsertMode"},
    {"modelList"},        {"hiddenModels"},
    {"hiddenChannels"},   {"modelWindows"},
    {"modelAutoCompact"}, {"modelAliases"},
    {"modelProtocols"},   {"modelLongContext"},
    {"modelWindowOverrides"}, {"userAgent"},
};
static_assert(std::size(kProfileFields) == 30);

Status read_profile_field(RelayProfile& p, std::size_t i, const Json& x) {
    using json::read_value;
    switch (i) {
        case 0: return read_value(x, p.id);
        case 1: return read_value(x, p.name);
        case 2: return read_value(x, p.enabled);
        case 3: return read_value(x, p.model);
        case 4: return read_value(x, p.baseUrl);
        case 5: return read_value(x, p.upstreamBaseUrl);
        case 6:
            if (x.is_null()) {
                p.apiKey.clear();
                return {};
            }
            return read_value(x, p.apiKey);
        case 7: return read_value(x, p.protocol);
        case 8: return read_value(x, p.relayMode);
        case 9: return read_value(x, p.officialMixApiKey);
        case 10: return read_value(x, p.directMode);
        case 11: return read_value(x, p.testModel);
        case 12: return read_value(x, p.configContents);
        case 13: return read_value(x, p.authContents);
        case 14: return read_value(x, p.useCommonConfig);
        case 15: return read_value(x, p.contextSelection);
        case 16: return read_value(x, p.contextSelectionInitialized);
        case 17: return read_value(x, p.contextWindow);
        case 18: return read_value(x, p.autoCompactLimit);
        case 19: return read_value(x, p.modelInsertMode);
        case 20: return read_value(x, p.modelList);
        case 21: return read_value(x, p.hiddenModels);
        case 22: return read_value(x, p.hiddenChannels);
        case 23: return read_value(x, p.modelWindows);
        case 24: return read_value(x, p.modelAutoCompact);
        case 25: return read_value(x, p.modelAliases);
        case 26: return read_value(x, p.modelProtocols);
        case 27: return read_value(x, p.modelLongContext);
        case 28: return read_value(x, p.modelWindowOverrides);
        default: return read_value(x, p.userAgent);
    }
}

}  // namespace

Result<RelayContextSelection> relay_context_selection_deserialize(const Json& v) {
    RelayContextSelection s;
    auto st = json::read_record(v, "RelayContextSelection", kContextFields, [&](std::size_t i, const Json& x) {
        return json::read_value(x, i == 0 ? s.mcpServers : i == 1 ? s.skills : s.plugins);
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return s;
}

Json relay_context_selection_serialize(const RelayContextSelection& s) {
    Json out = Json::object();
    out["mcpServers"] = s.mcpServers;
    out["skills"] = s.skills;
    out["plugins"] = s.plugins;
    return out;
}

Status read_json(const Json& v, RelayContextSelection& out) {
    auto r = relay_context_selection_deserialize(v);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

Result<RelayProfile> relay_profile_deserialize(const Json& v) {
    RelayProfile p;
    auto st = json::read_record(v, "RelayProfile", kProfileFields,
                                [&](std::size_t i, const Json& x) { return read_profile_field(p, i, x); });
    if (!st) return std::unexpected(std::move(st.error()));
    return p;
}

Status read_json(const Json& v, RelayProfile& out) {
    auto r = relay_profile_deserialize(v);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

Json relay_profile_serialize(const RelayProfile& p) {
    Json out = Json::object();
    out["id"] = p.id;
    out["name"] = p.name;
    out["enabled"] = p.enabled;
    out["upstreamBaseUrl"] = p.upstreamBaseUrl;
    out["protocol"] = to_text(p.protocol);
    out["relayMode"] = to_text(p.relayMode);
    out["officialMixApiKey"] = p.officialMixApiKey;
    out["directMode"] = p.directMode;
    out["testModel"] = p.testModel;
    out["configContents"] = p.configContents;
    out["authContents"] = p.authContents;
    out["useCommonConfig"] = p.useCommonConfig;
    out["contextSelection"] = relay_context_selection_serialize(p.contextSelection);
    out["contextSelectionInitialized"] = p.contextSelectionInitialized;
    out["contextWindow"] = p.contextWindow;
    out["autoCompactLimit"] = p.autoCompactLimit;
    out["modelInsertMode"] = to_text(p.modelInsertMode);
    out["modelList"] = p.modelList;
    const std::pair<const char*, const std::string*> optional_texts[] = {
        {"hiddenModels", &p.hiddenModels},         {"hiddenChannels", &p.hiddenChannels},
        {"modelWindows", &p.modelWindows},         {"modelAutoCompact", &p.modelAutoCompact},
        {"modelAliases", &p.modelAliases},         {"modelProtocols", &p.modelProtocols},
        {"modelLongContext", &p.modelLongContext}, {"modelWindowOverrides", &p.modelWindowOverrides},
        {"userAgent", &p.userAgent},
    };
    for (const auto& [key, value] : optional_texts)
        if (!value->empty()) out[key] = *value;
    return out;
}

Result<std::vector<RelayProfile>> relay_profile_list_deserialize(const Json& array) {
    return json::read_list<RelayProfile>(array, [](const Json& e) { return relay_profile_deserialize(e); });
}

Json relay_profile_list_serialize(const std::vector<RelayProfile>& list) {
    Json out = Json::array();
    for (const auto& p : list) out.push_back(relay_profile_serialize(p));
    return out;
}

RelayProfile relay_profile_clone(const RelayProfile& p) { return p; }

}  // namespace vv::settings
