#pragma once
// A relay profile's model texts as the whole system reads them: the effective
// model list with its window table, the unique model ids, the default model,
// the window a vendor-relay override gives one model, the label of a model in
// the picker and the per-model protocol override. The model catalogue, the
// Codex catalogue file and the proxy's model route all read a profile's
// models through these rules, so that a model the catalogue offers is the
// model the proxy routes. Pure functions of their arguments.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "settings/settings.h"

namespace vv::relay {

using settings::RelayProfile;

inline constexpr std::uint64_t kDefaultContextWindow = 272000;
inline constexpr std::uint64_t kLongContextWindow = 1000000;
// The models the picker prefers, in this order.
inline constexpr std::string_view kPreferredModels[] = {"gpt-6.2-sol", "gpt-6-astra", "gpt-5.6-sol"};

struct ModelListEntries {
    std::string text;                            // model entries separated by "\n"
    std::map<std::string, std::string> windows;  // entry -> window text
};

// A JSON object text whose values are all strings; an empty object otherwise
// (a blank text is not parsed at all: most profiles leave their maps empty).
Json string_map(std::string_view text);
// The value stored under `key` of a string map, or none.
std::optional<std::string> string_map_get(const Json& map, std::string_view key);

ModelListEntries relay_profile_model_list_entries(const RelayProfile& p);
// Names (one per line, repeats kept) and the window table of a list text with suffixes.
std::pair<std::string, std::map<std::string, std::string>> model_list_parse_text(std::string_view text);
// The unique base model ids of a model-list text in order of first appearance:
// pieces between carriage returns, line feeds and commas, trimmed, without
// their window suffix; ids already in `seen` are skipped (and new ones added).
std::vector<std::string> model_ids_from_list_text(std::string_view list_text, std::set<std::string>& seen);
// The profile's model ids: the entries' base ids (window suffix removed), each once.
std::vector<std::string> relay_profile_model_ids(const RelayProfile& p);
std::optional<std::string> relay_profile_default_model(const RelayProfile& p);
std::optional<std::string> model_catalog_pick_preferred_default(const std::vector<std::string>& ids);
void model_catalog_order_preferred(std::vector<std::string>& ids);
std::vector<std::string> model_ids_unique(const std::vector<std::string>& ids);
// The window modelWindowOverrides gives the model on the vendor relay.
std::optional<std::uint64_t> model_catalog_profile_model_window(const RelayProfile& p, std::string_view model);
// "Vandrel / {name}" on the vendor relay, else the trimmed name.
std::string model_catalog_provider_label(const RelayProfile& p, std::string_view name);
// The protocol the profile's `modelProtocols` names for the model. The stored
// value is read leniently, as users write it: " Chat-Completions ", "chat",
// "chat_completion" and "CHAT" all name Chat Completions, "Responses" and
// "response" the Responses protocol; anything else names none.
std::optional<settings::RelayProtocol> relay_profile_model_protocol(const RelayProfile& p, std::string_view model);

}  // namespace vv::relay
