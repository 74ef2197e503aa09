#pragma once
// A relay profile's model texts as the rest of the system uses them: the
// effective model list with its window table, the unique model ids, the
// default model, the window a vendor-relay override gives one model, the
// label of a model in the picker and the per-model protocol override. Pure
// functions of their arguments.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "settings/settings.h"

namespace vv::catalog {

using settings::RelayProfile;

inline constexpr std::uint64_t kDefaultContextWindow = 272000;
inline constexpr std::uint64_t kLongContextWindow = 1000000;
// The models the picker prefers, in this order.
inline constexpr std::string_view kPreferredModels[] = {"gpt-6.2-sol", "gpt-6-astra", "gpt-5.6-sol"};

struct ModelListEntries {
    std::string text;                            // model entries separated by "\n"
    std::map<std::string, std::string> windows;  // entry -> window text
};

// Pieces of a list text: cut at every "\n", "\r" and ",", trimmed, empty ones dropped.
std::vector<std::string_view> list_items(std::string_view text);
// A JSON object text whose values are all strings; an empty object otherwise.
Json string_map(std::string_view text);
// The value stored under `key` of a string map, or none.
std::optional<std::string> string_map_get(const Json& map, std::string_view key);

ModelListEntries relay_profile_model_list_entries(const RelayProfile& p);
// Names (one per line, repeats kept) and the window table of a list text with suffixes.
std::pair<std::string, std::map<std::string, std::string>> model_list_parse_text(std::string_view text);
std::vector<std::string> relay_profile_model_ids(const RelayProfile& p);
std::optional<std::string> relay_profile_default_model(const RelayProfile& p);
std::optional<std::string> model_catalog_pick_preferred_default(const std::vector<std::string>& ids);
void model_catalog_order_preferred(std::vector<std::string>& ids);
std::vector<std::string> model_ids_unique(const std::vector<std::string>& ids);
// The window modelWindowOverrides gives the model on the vendor relay.
std::optional<std::uint64_t> model_catalog_profile_model_window(const RelayProfile& p, std::string_view model);
// "Vandrel / {name}" on the vendor relay, else the trimmed name.
std::string model_catalog_provider_label(const RelayProfile& p, std::string_view name);
std::optional<settings::RelayProtocol> relay_profile_model_protocol(const RelayProfile& p, std::string_view model);

// Exactly "codex-auto-review", or "code review codex auto review" in any ASCII case.
bool is_codex_review_model(std::string_view model);

// A decimal text with an optional leading "+" (trimmed), within 64 bits; none for anything else.
std::optional<std::uint64_t> decimal_number(std::string_view text);
// The same, and none for 0.
std::optional<std::uint64_t> positive_decimal(std::string_view text);

}  // namespace vv::catalog
