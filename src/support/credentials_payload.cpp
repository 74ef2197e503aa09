#include "support/credentials_payload.h"

#include <array>

#include "common/json.h"
#include "common/json_reader.h"

namespace vv::support {

namespace {

constexpr std::array<json::Field, 4> kCustomApiKeyFields{{
    {"name", true},
    {"masked", true},
    {"apiKey", true},
    {"updatedAtMs", true},
}};

constexpr std::array<json::Field, 3> kOfficialAuthFields{{
    {"label", false},
    {"authContents", true},
    {"updatedAtMs", true},
}};

constexpr std::array<json::Field, 5> kPayloadFields{{
    {"sessions", true},
    {"apiKeys", false},
    {"customApiKeys", false},
    {"officialAuths", false},
    {"removedOfficialAuths", false},
}};

}  // namespace

Status read_json(const Json& v, CustomApiKeyEntry& out) {
    return json::read_record(v, "CustomApiKeyEntry", kCustomApiKeyFields, [&](std::size_t i, const Json& x) -> Status {
        switch (i) {
            case 0: return json::read_value(x, out.name);
            case 1: return json::read_value(x, out.masked);
            case 2: return json::read_value(x, out.apiKey);
            default: return json::read_value(x, out.updatedAtMs);
        }
    });
}

Status read_json(const Json& v, OfficialAuthEntry& out) {
    return json::read_record(v, "OfficialAuthEntry", kOfficialAuthFields, [&](std::size_t i, const Json& x) -> Status {
        switch (i) {
            case 0: return json::read_value(x, out.label);
            case 1: return json::read_value(x, out.authContents);
            default: return json::read_value(x, out.updatedAtMs);
        }
    });
}

Result<CredentialPayload> credentials_payload_from_json(const Json& value) {
    CredentialPayload p;
    auto st = json::read_record(value, "CredentialPayload", kPayloadFields, [&](std::size_t i, const Json& x) -> Status {
        switch (i) {
            case 0: return json::read_value(x, p.sessions);
            case 1: return json::read_value(x, p.apiKeys);
            case 2: return json::read_value(x, p.customApiKeys);
            case 3: return json::read_value(x, p.officialAuths);
            default: return json::read_value(x, p.removedOfficialAuths);
        }
    });
    if (!st) return fail(st.error());
    return p;
}

Result<CredentialPayload> credentials_payload_parse(std::string_view text) {
    auto v = json::parse_keeping_duplicates(text);
    if (!v) return fail(v.error());
    return credentials_payload_from_json(*v);
}

Json credentials_payload_to_json(const CredentialPayload& p) {
    Json out = Json::object();
    Json sessions = Json::object();
    for (const auto& [k, v] : p.sessions) sessions[k] = v;
    Json api_keys = Json::object();
    for (const auto& [k, v] : p.apiKeys) api_keys[k] = v;
    Json custom = Json::object();
    for (const auto& [k, e] : p.customApiKeys)
        custom[k] = Json{{"name", e.name}, {"masked", e.masked}, {"apiKey", e.apiKey}, {"updatedAtMs", e.updatedAtMs}};
    Json official = Json::object();
    for (const auto& [k, e] : p.officialAuths)
        official[k] = Json{{"label", e.label ? Json(*e.label) : Json(nullptr)},
                           {"authContents", e.authContents},
                           {"updatedAtMs", e.updatedAtMs}};
    Json removed = Json::object();
    for (const auto& [k, v] : p.removedOfficialAuths) removed[k] = v;
    out["sessions"] = std::move(sessions);
    out["apiKeys"] = std::move(api_keys);
    out["customApiKeys"] = std::move(custom);
    out["officialAuths"] = std::move(official);
    out["removedOfficialAuths"] = std::move(removed);
    return out;
}

Result<std::string> credentials_payload_serialize(const CredentialPayload& payload) {
    return json::to_compact(credentials_payload_to_json(payload));
}

}  // namespace vv::support
