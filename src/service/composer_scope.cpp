#include <fstream>
#include <sstream>

#include "service/composer_stats.h"
#include "support/paths.h"

namespace vv::service {

std::string composer_scope_key() {
    nlohmann::json doc = nlohmann::json::object();
    if (auto path = support::settings_file_path()) {
        std::ifstream in(*path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        auto parsed = nlohmann::json::parse(ss.str(), nullptr, false);
        if (parsed.is_object()) doc = std::move(parsed);
    }
    auto text = [&](const nlohmann::json& obj, const char* key) -> nlohmann::json {
        auto it = obj.find(key);
        return it != obj.end() && it->is_string() ? *it : nlohmann::json(nullptr);
    };
    nlohmann::json active_relay = text(doc, "activeRelayId");
    std::string active_id = active_relay.is_string() ? active_relay.get<std::string>() : "";
    nlohmann::json upstream = "";
    if (auto relays = doc.find("relayProfiles"); relays != doc.end() && relays->is_array())
        for (const auto& r : *relays)
            if (r.is_object() && text(r, "id") == active_id) {
                upstream = text(r, "upstreamBaseUrl");
                if (upstream.is_null()) upstream = "";
                break;
            }
    nlohmann::json key_id = nullptr;
    if (auto it = doc.find("vandrelApiKeyId"); it != doc.end() && it->is_number_unsigned()) key_id = *it;
    // A JSON array keeps an absent value apart from every present one.
    return nlohmann::json::array({active_id, key_id, text(doc, "vandrelCustomApiKeyId"), upstream}).dump();
}

}  // namespace vv::service
