#include "common/json_reader.h"
#include "common/text.h"
#include "settings/settings.h"

namespace vv::settings {

namespace {

constexpr json::Field kMemberFields[] = {{"relayId", true}, {"weight"}};
constexpr json::Field kAggregateFields[] = {{"id", true}, {"name", true}, {"strategy"}, {"members"}};
constexpr json::Field kClientFields[] = {{"appPath", true},   {"codexHome", true},  {"userDataPath", true},
                                         {"debugPort", true}, {"helperPort", true}, {"activeSelection", true}};

template <class T>
Status assign(Result<T> r, T& out) {
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

Result<std::string> path_text(const fs::path& p) {
    std::string s = p.string();
    if (!text::is_valid_utf8(s)) return fail("path contains invalid UTF-8 characters");
    return s;
}

}  // namespace

Result<AggregateRelayMember> aggregate_relay_member_deserialize(const Json& v) {
    AggregateRelayMember m;
    auto st = json::read_record(v, "AggregateRelayMember", kMemberFields, [&](std::size_t i, const Json& x) {
        return i == 0 ? json::read_value(x, m.relayId) : json::read_value(x, m.weight);
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return m;
}

Json aggregate_relay_member_serialize(const AggregateRelayMember& m) {
    Json out = Json::object();
    out["relayId"] = m.relayId;
    out["weight"] = m.weight;
    return out;
}

Result<AggregateRelayProfile> aggregate_relay_profile_deserialize(const Json& v) {
    AggregateRelayProfile a;
    auto st = json::read_record(v, "AggregateRelayProfile", kAggregateFields, [&](std::size_t i, const Json& x) {
        switch (i) {
            case 0: return json::read_value(x, a.id);
            case 1: return json::read_value(x, a.name);
            case 2: return json::read_value(x, a.strategy);
            default: return json::read_value(x, a.members);
        }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return a;
}

Json aggregate_relay_profile_serialize(const AggregateRelayProfile& a) {
    Json out = Json::object();
    out["id"] = a.id;
    out["name"] = a.name;
    out["strategy"] = to_text(a.strategy);
    Json members = Json::array();
    for (const auto& m : a.members) members.push_back(aggregate_relay_member_serialize(m));
    out["members"] = std::move(members);
    return out;
}

Result<CodexClientProfile> codex_client_profile_deserialize(const Json& v) {
    CodexClientProfile c;
    auto st = json::read_record(v, "CodexClientProfile", kClientFields, [&](std::size_t i, const Json& x) {
        switch (i) {
            case 0: return json::read_value(x, c.appPath);
            case 1: return json::read_value(x, c.codexHome);
            case 2: return json::read_value(x, c.userDataPath);
            case 3: return json::read_value(x, c.debugPort);
            case 4: return json::read_value(x, c.helperPort);
            default: return json::read_value(x, c.activeSelection);
        }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return c;
}

Result<Json> codex_client_profile_serialize(const CodexClientProfile& c) {
    auto home = path_text(c.codexHome);
    if (!home) return std::unexpected(std::move(home.error()));
    auto user_data = path_text(c.userDataPath);
    if (!user_data) return std::unexpected(std::move(user_data.error()));
    Json out = Json::object();
    out["appPath"] = c.appPath;
    out["codexHome"] = *home;
    out["userDataPath"] = *user_data;
    out["debugPort"] = c.debugPort;
    out["helperPort"] = c.helperPort;
    out["activeSelection"] = active_selection_serialize(c.activeSelection);
    return out;
}

Status read_json(const Json& v, AggregateRelayMember& out) { return assign(aggregate_relay_member_deserialize(v), out); }
Status read_json(const Json& v, AggregateRelayProfile& out) {
    return assign(aggregate_relay_profile_deserialize(v), out);
}
Status read_json(const Json& v, CodexClientProfile& out) { return assign(codex_client_profile_deserialize(v), out); }

}  // namespace vv::settings
