#include "relay/auth_stash.h"

#include "common/crypto.h"
#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "relay/relay_config.h"
#include "support/credentials.h"

namespace vv::relay {

namespace {

// The claim under which the token issuer keeps the user's profile.
constexpr std::string_view kProfileClaim = "https://api.openai.com/profile";

int b64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// URL-safe Base64; `padded` wants canonical "=" padding, otherwise none.
// Leftover bits must be zero (canonical input only).
std::optional<std::string> b64url_decode(std::string_view s, bool padded) {
    if (padded) {
        if (s.size() % 4 != 0) return std::nullopt;
        std::size_t pad = 0;
        while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
        s.remove_suffix(pad);
        if (pad > 0 && s.size() % 4 != 4 - pad) return std::nullopt;
    } else if (s.find('=') != std::string_view::npos) {
        return std::nullopt;
    }
    if (s.size() % 4 == 1) return std::nullopt;
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = b64url_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

using json::member;
using json::string_member;

}  // namespace

std::optional<Json> relay_config_jwt_claims(std::string_view token) {
    auto dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view rest = token.substr(dot + 1);
    std::string_view segment = rest.substr(0, rest.find('.'));
    auto bytes = b64url_decode(segment, false);
    if (!bytes) bytes = b64url_decode(segment, true);
    if (!bytes) return std::nullopt;
    auto claims = json::parse(*bytes);
    if (!claims) return std::nullopt;
    return std::move(*claims);
}

std::optional<std::string> relay_config_token_account_label(const Json& tokens) {
    for (std::string_view name : {"id_token", "access_token"}) {
        const std::string* token = string_member(tokens, name);
        if (!token) continue;
        auto claims = relay_config_jwt_claims(*token);
        if (!claims) continue;
        const std::string* candidate = string_member(*claims, "email");
        if (!candidate) {
            if (const Json* profile = member(*claims, kProfileClaim)) {
                candidate = string_member(*profile, "email");
                if (!candidate) candidate = string_member(*claims, "name");
            } else {
                candidate = string_member(*claims, "name");
            }
        }
        if (!candidate) continue;
        std::string_view t = text::trim(*candidate);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

std::optional<OfficialAccountIdentity> relay_config_official_account_key(std::string_view auth_text) {
    auto doc = json::parse(auth_text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const std::string* mode = string_member(*doc, "auth_mode");
    if (!mode || !text::iequals_ascii(*mode, "chatgpt")) return std::nullopt;
    const Json* tokens = member(*doc, "tokens");
    if (!tokens || !relay_config_has_login_token(*tokens)) return std::nullopt;
    if (auto label = relay_config_token_account_label(*tokens)) return OfficialAccountIdentity{*label, *label};
    for (std::string_view name : {"id_token", "access_token"}) {
        const std::string* token = string_member(*tokens, name);
        if (!token) continue;
        auto claims = relay_config_jwt_claims(*token);
        if (!claims) continue;
        if (const std::string* sub = string_member(*claims, "sub")) return OfficialAccountIdentity{"sub:" + *sub, {}};
    }
    if (const std::string* refresh = string_member(*tokens, "refresh_token"))
        return OfficialAccountIdentity{"token:" + crypto::sha256_hex(*refresh).substr(0, 16), {}};
    return std::nullopt;
}

Result<std::optional<std::string>> relay_config_stash_official_auth(const std::filesystem::path& store,
                                                                    std::string_view auth_text) {
    auto identity = relay_config_official_account_key(auth_text);
    if (!identity) return std::optional<std::string>();
    std::optional<std::string_view> label;
    if (identity->label) label = *identity->label;
    if (auto st = support::credentials_stash_official_auth(store, identity->accountKey, label, auth_text); !st)
        return std::unexpected(std::move(st.error()));
    return std::optional<std::string>(identity->accountKey);
}

}  // namespace vv::relay
