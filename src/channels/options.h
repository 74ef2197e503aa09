#pragma once
// The channel picker's view of the vendor gateway's channel catalogue: which
// items a relay profile hides, the options document the page shows, the
// model a request to the vendor relay carries upstream, and the two
// derivations the model catalogue merges (model windows, model list).
// Pure functions of their arguments: no files, settings or clocks.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "settings/settings.h"

namespace vv::channels {

inline constexpr const char* kNoDefaultChannel = "该模型没有可用默认渠道，请先选择渠道";

// The hidden lists of a relay profile: `hiddenModels` (each line trimmed, cut
// before its first "[", trimmed again) and `hiddenChannels` (each line
// trimmed); blank entries are left out.
struct HiddenItems {
    std::set<std::string> models;
    std::set<std::string> channels;
};
HiddenItems channel_picker_hidden_items(const settings::RelayProfile& profile);

// False when the item's `model` or `routed_model` is a hidden model or its
// `route_key` a hidden channel (a missing or non-text field matches nothing).
bool channel_picker_item_visible(const HiddenItems& hidden, const Json& item);

// A copy of the catalogue whose `items` (in place) holds the visible items in
// catalogue order; a catalogue without an `items` array gets an empty one.
Json channel_picker_build_options(const Json& catalog, const settings::RelayProfile& profile);
// The same with `status` "ok" (replaced in place, else appended).
Json channel_picker_options_response(const Json& catalog, const settings::RelayProfile& profile);

// The whole choice for one request, on the catalogue itself: the decision of
// channel_picker_build_options followed by the two rules below, without
// copying the catalogue (it runs before every request to the vendor relay).
// None keeps the model; a text replaces it; an error refuses the request.
Result<std::optional<std::string>> channel_picker_choose(const Json& catalog, const settings::RelayProfile& profile,
                                                         std::string_view requested);

// Writes the catalogue's context windows into the profile's `modelWindows`
// (compact JSON of decimal texts) and empties `contextWindow` and
// `modelLongContext`.
void channel_catalog_models_text(settings::RelayProfile& profile, const Json& catalog);

// The two rules one at a time on built options, the form the one-pass choice
// is checked against (tests). The model a request must carry when the rules
// decide it: a channel's routed model passes as it is; a valid route prefix,
// "/" and a catalogue model with a default channel gives that model. None
// leaves the decision to the second rule: success when some item of the
// requested model is its default channel.
std::optional<std::string> channel_picker_routed_model_for_tests(const Json& options, std::string_view requested);
Status channel_picker_default_channel_for_tests(const Json& options, std::string_view requested);

// Every catalogue model under its plain id, and each non-default channel also
// under its routed id; distinct, first-seen order.
std::vector<std::string> channel_catalog_default_models(const Json& catalog);

}  // namespace vv::channels
