#include "settings/model_protocols.h"

#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"

namespace vv::settings {

std::optional<std::string> relay_profile_parse_model_protocols(std::string_view model_protocols,
                                                               std::string_view model_id,
                                                               RelayProtocol protocol) {
    const std::string id = text::trimmed(model_id);
    if (id.empty()) return std::nullopt;
    const std::string_view wanted = to_text(protocol);
    Json object = Json::object();
    if (auto parsed = json::parse(model_protocols); parsed && parsed->is_object()) object = std::move(*parsed);
    if (auto it = object.find(id); it != object.end() && it->is_string() && it->get_ref<const std::string&>() == wanted)
        return std::nullopt;
    object[id] = std::string(wanted);
    auto text = json::to_compact(object);
    if (!text) return std::nullopt;
    return *text;
}

}  // namespace vv::settings
