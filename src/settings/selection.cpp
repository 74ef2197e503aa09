#include <fmt/format.h>

#include "common/json_reader.h"
#include "settings/settings.h"

namespace vv::settings {

namespace {

constexpr std::string_view kKinds[] = {"relay", "official", "officialLive", "unset"};

Result<ActiveSelection::Kind> read_kind(const Json& v) {
    auto idx = json::read_variant_text(v, kKinds);
    if (!idx) return std::unexpected(std::move(idx.error()));
    return static_cast<ActiveSelection::Kind>(*idx);
}

// The payload key of a kind that carries one.
std::string_view payload_key(ActiveSelection::Kind k) {
    return k == ActiveSelection::Kind::Relay ? "profileId" : "accountKey";
}

ActiveSelection with_payload(ActiveSelection::Kind k, std::string payload) {
    return k == ActiveSelection::Kind::Relay ? ActiveSelection::relay(std::move(payload))
                                             : ActiveSelection::official(std::move(payload));
}

bool has_payload(ActiveSelection::Kind k) {
    return k == ActiveSelection::Kind::Relay || k == ActiveSelection::Kind::Official;
}

Result<ActiveSelection> read_object(const Json& v) {
    const Json* kind_value = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() != "kind") continue;
        if (kind_value) return std::unexpected(json::duplicate_field("kind"));
        kind_value = &it.value();
    }
    if (!kind_value) return std::unexpected(json::missing_field("kind"));
    auto kind = read_kind(*kind_value);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (!has_payload(*kind)) {
        ActiveSelection s;
        s.kind = *kind;
        return s;
    }
    const std::string_view key = payload_key(*kind);
    std::optional<std::string> payload;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() != key) continue;
        if (payload) return std::unexpected(json::duplicate_field(key));
        std::string text;
        if (auto st = json::read_value(it.value(), text); !st) return std::unexpected(std::move(st.error()));
        payload = std::move(text);
    }
    if (!payload) return std::unexpected(json::missing_field(key));
    return with_payload(*kind, std::move(*payload));
}

Result<ActiveSelection> read_array(const Json& v) {
    if (v.empty()) return std::unexpected(json::missing_field("kind"));
    auto kind = read_kind(v[0]);
    if (!kind) return std::unexpected(std::move(kind.error()));
    const std::size_t rest = v.size() - 1;
    if (!has_payload(*kind)) {
        if (rest != 0) return std::unexpected(json::invalid_length(rest, "0 elements in sequence"));
        ActiveSelection s;
        s.kind = *kind;
        return s;
    }
    if (rest == 0)
        return std::unexpected(json::invalid_length(
            0, *kind == ActiveSelection::Kind::Relay ? "struct variant ActiveSelection::Relay with 1 element"
                                                     : "struct variant ActiveSelection::Official with 1 element"));
    std::string text;
    if (auto st = json::read_value(v[1], text); !st) return std::unexpected(std::move(st.error()));
    if (rest > 1) return std::unexpected(json::invalid_length(rest, "1 element in sequence"));
    return with_payload(*kind, std::move(text));
}

// The payload in the quoted form of the text representation.
std::string quoted(const std::string& s) { return json::describe(Json(s)).substr(std::string_view("string ").size()); }

}  // namespace

ActiveSelection ActiveSelection::relay(std::string profile_id) {
    ActiveSelection s;
    s.kind = Kind::Relay;
    s.profileId = std::move(profile_id);
    return s;
}
ActiveSelection ActiveSelection::official(std::string account_key) {
    ActiveSelection s;
    s.kind = Kind::Official;
    s.accountKey = std::move(account_key);
    return s;
}
ActiveSelection ActiveSelection::official_live() {
    ActiveSelection s;
    s.kind = Kind::OfficialLive;
    return s;
}
ActiveSelection ActiveSelection::unset() { return ActiveSelection{}; }

Json active_selection_serialize(const ActiveSelection& s) {
    Json out = Json::object();
    out["kind"] = kKinds[static_cast<int>(s.kind)];
    if (s.kind == ActiveSelection::Kind::Relay) out["profileId"] = s.profileId;
    if (s.kind == ActiveSelection::Kind::Official) out["accountKey"] = s.accountKey;
    return out;
}

Result<ActiveSelection> active_selection_deserialize(const Json& v) {
    if (v.is_object()) return read_object(v);
    if (v.is_array()) return read_array(v);
    return std::unexpected(json::invalid_type(v, "internally tagged enum ActiveSelection"));
}

Status read_json(const Json& v, ActiveSelection& out) {
    auto r = active_selection_deserialize(v);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

std::string active_selection_text(const ActiveSelection& s) {
    switch (s.kind) {
        case ActiveSelection::Kind::Relay: return fmt::format("Relay {{ profile_id: {} }}", quoted(s.profileId));
        case ActiveSelection::Kind::Official:
            return fmt::format("Official {{ account_key: {} }}", quoted(s.accountKey));
        case ActiveSelection::Kind::OfficialLive: return "OfficialLive";
        case ActiveSelection::Kind::Unset: break;
    }
    return "Unset";
}

}  // namespace vv::settings
