#include "common/json_reader.h"
#include "settings/settings.h"

namespace vv::settings {

namespace {

constexpr std::string_view kLaunchModes[] = {"patch", "relay"};
constexpr std::string_view kProtocols[] = {"responses", "chatCompletions"};
constexpr std::string_view kInsertModes[] = {"modelCatalog", "patch"};
constexpr std::string_view kStrategies[] = {"failover", "conversationRoundRobin", "requestRoundRobin",
                                            "weightedRoundRobin"};
constexpr std::string_view kRelayModes[] = {"official", "mixedApi", "pureApi", "aggregate"};
constexpr std::string_view kZedStrategies[] = {"addToFocusedWorkspace", "reuseWindow", "newWindow", "default"};

template <class E, std::size_t N>
Status read_enum(const Json& v, E& out, const std::string_view (&names)[N]) {
    auto idx = json::read_variant(v, names);
    if (!idx) return std::unexpected(std::move(idx.error()));
    out = static_cast<E>(*idx);
    return {};
}

}  // namespace

std::string_view to_text(LaunchMode v) { return kLaunchModes[static_cast<int>(v)]; }
std::string_view to_text(RelayProtocol v) { return kProtocols[static_cast<int>(v)]; }
std::string_view to_text(RelayModelInsertMode v) { return kInsertModes[static_cast<int>(v)]; }
std::string_view to_text(AggregateRelayStrategy v) { return kStrategies[static_cast<int>(v)]; }
std::string_view to_text(RelayMode v) { return kRelayModes[static_cast<int>(v)]; }
std::string_view to_text(ZedOpenStrategy v) { return kZedStrategies[static_cast<int>(v)]; }

std::string_view log_name(RelayProtocol v) {
    return v == RelayProtocol::Responses ? "Responses" : "ChatCompletions";
}

Status read_json(const Json& v, LaunchMode& out) { return read_enum(v, out, kLaunchModes); }
Status read_json(const Json& v, RelayProtocol& out) { return read_enum(v, out, kProtocols); }
Status read_json(const Json& v, RelayModelInsertMode& out) { return read_enum(v, out, kInsertModes); }
Status read_json(const Json& v, AggregateRelayStrategy& out) { return read_enum(v, out, kStrategies); }
Status read_json(const Json& v, RelayMode& out) { return read_enum(v, out, kRelayModes); }
Status read_json(const Json& v, ZedOpenStrategy& out) { return read_enum(v, out, kZedStrategies); }

}  // namespace vv::settings
