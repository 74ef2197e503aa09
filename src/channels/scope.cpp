#include "channels/scope.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/text.h"

namespace vv::channels {

std::string quoted_literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out += '"';
    return out;
}

std::string channel_catalog_scope(const settings::BackendSettings& s, std::string_view service_base_url,
                                  std::string_view access_token, const std::filesystem::path& codex_home) {
    settings::RelayProfile active = settings::settings_active_relay_profile(s);
    std::string online = "None";
    if (s.vandrelApiKeyId && !s.vandrelCustomApiKeyId) online = fmt::format("Some({})", *s.vandrelApiKeyId);
    std::string custom = s.vandrelCustomApiKeyId ? fmt::format("Some({})", quoted_literal(*s.vandrelCustomApiKeyId)) : "None";
    return fmt::format("{}:{}:{}:{}:{}:{}:{}", service_base_url, s.activeRelayId, active.upstreamBaseUrl, online, custom,
                       crypto::sha256_hex(access_token), codex_home.string());
}

std::string channel_picker_scope_key(const settings::RelayProfile& profile, std::string_view kind) {
    std::string material = fmt::format("{}:{}:{}", profile.id, profile.upstreamBaseUrl, text::trim(profile.apiKey));
    return fmt::format("{}:{}", crypto::sha256_hex(material), kind);
}

}  // namespace vv::channels
