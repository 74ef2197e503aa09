#include "claude/setup.h"

#include <algorithm>

#include "claude/json_access.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "http/url.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "support/paths.h"

namespace vv::claude {

using detail::hex_digit;

namespace {

constexpr std::array<json::Field, 15> kConfigFields{{
    {"mode"}, {"officialAccountId"}, {"sourceProfileId"}, {"baseUrl"}, {"model"},
    {"models"}, {"opusModel"}, {"sonnetModel"}, {"haikuModel"}, {"applyDesktop"},
    {"applyCli"}, {"enhanceDesktop"}, {"toolSearch"}, {"effort"}, {"compactPercent"},
}};


std::optional<std::array<std::uint8_t, 16>> parse_plain(std::string_view s) {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

}  // namespace

Result<ClaudeConfig> claude_config_from_json(const Json& value) {
    ClaudeConfig c;
    // Too long an array is refused as such, whatever its elements hold.
    if (value.is_array() && value.size() > kConfigFields.size())
        return fail(json::invalid_length(value.size(), "fewer elements in array"));
    auto st = json::read_record(value, "ClaudeConfig", kConfigFields, [&](std::size_t i, const Json& x) -> Status {
        switch (i) {
            case 0: return json::read_value(x, c.mode);
            case 1: return json::read_value(x, c.officialAccountId);
            case 2: return json::read_value(x, c.sourceProfileId);
            case 3: return json::read_value(x, c.baseUrl);
            case 4: return json::read_value(x, c.model);
            case 5: return json::read_value(x, c.models);
            case 6: return json::read_value(x, c.opusModel);
            case 7: return json::read_value(x, c.sonnetModel);
            case 8: return json::read_value(x, c.haikuModel);
            case 9: return json::read_value(x, c.applyDesktop);
            case 10: return json::read_value(x, c.applyCli);
            case 11: return json::read_value(x, c.enhanceDesktop);
            case 12: return json::read_value(x, c.toolSearch);
            case 13: return json::read_value(x, c.effort);
            default: return json::read_value(x, c.compactPercent);
        }
    });
    if (!st) return fail(st.error());
    return c;
}

ClaudeTargets claude_target_paths(const fs::path& home) {
    ClaudeTargets t;
    t.claude_code_settings = home / ".claude/settings.json";
    t.desktop_data_dir = home / "AppData/Local/Claude-3p";
    t.manager_dir = home / ".veroriroveruz/claude";
    return t;
}

bool is_hyphenated_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : hex_digit(s[i]) < 0) return false;
    }
    return true;
}

std::optional<std::array<std::uint8_t, 16>> uuid_parse_any(std::string_view s) {
    if (s.size() == 45 && s.starts_with("urn:uuid:")) s.remove_prefix(9);
    else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() == 32) return parse_plain(s);
    if (!is_hyphenated_uuid(s)) return std::nullopt;
    std::string plain;
    for (char c : s)
        if (c != '-') plain += c;
    return parse_plain(plain);
}

Result<ClaudeTargets> claude_targets_resolve_in(const fs::path& home, const fs::path& data_dir) {
    ClaudeTargets t = claude_target_paths(home);
    auto text = platform::read_file(t.manager_dir / "settings.json");
    if (!text || !text::is_valid_utf8(*text)) return t;
    auto root = json::parse(*text);
    if (!root) return fail(root.error().context("target.manager_settings"));
    if (!root->is_object()) return t;
    if (auto it = root->find("desktopOfficialProfileId"); it != root->end() && it->is_string()) {
        const auto& id = it->get_ref<const std::string&>();
        if (uuid_parse_any(id)) {
            t.desktop_data_dir = t.manager_dir / "accounts/profiles" / (id + "-3p");
            return t;
        }
    }
    auto it = root->find("desktopEnhanced");
    if (it == root->end()) it = root->find("enhanceDesktop");
    if (it != root->end() && it->is_boolean() && it->get<bool>())
        t.desktop_data_dir = data_dir / "claude" / "enhanced-data-v3-3p";
    return t;
}

Result<ClaudeTargets> claude_targets_resolve() {
    auto folders = platform::known_folders();
    if (!folders || folders->profile.empty()) return fail("无法定位用户目录");
    auto data_dir = support::app_data_dir();
    fs::path data = data_dir ? *data_dir : fs::path(support::kDataDirName);
    return claude_targets_resolve_in(folders->profile, data);
}

Json claude_targets_to_json(const ClaudeTargets& t) {
    Json j = Json::object();
    j["claudeCodeSettings"] = t.claude_code_settings.string();
    j["desktopDataDir"] = t.desktop_data_dir.string();
    j["managerDir"] = t.manager_dir.string();
    return j;
}

Result<ClaudeTargets> claude_targets_from_json(const Json& v) {
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!v.is_object()) return std::nullopt;
        auto it = v.find(key);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto a = text("claudeCodeSettings"), b = text("desktopDataDir"), c = text("managerDir");
    if (!a || !b || !c) return fail("invalid Claude targets");
    ClaudeTargets t;
    t.claude_code_settings = *a;
    t.desktop_data_dir = *b;
    t.manager_dir = *c;
    return t;
}

Json claude_desktop_inference_config(const ClaudeConfig& config, std::string_view key) {
    ClaudeConfig families = config;
    std::stable_sort(families.models.begin(), families.models.end(), [&](const ClaudeModel& a, const ClaudeModel& b) {
        return (a.id == config.model) && (b.id != config.model);
    });
    Json e = Json::object();
    e["inferenceProvider"] = "gateway";
    e["inferenceCredentialKind"] = "static";
    e["inferenceGatewayBaseUrl"] = config.baseUrl;
    e["inferenceGatewayApiKey"] = std::string(key);
    e["inferenceGatewayAuthScheme"] = "bearer";
    e["deploymentDisplayName"] = "VerorirOveruz";
    e["inferenceModels"] = claude_desktop_model_entries(families);
    e["toolSearchEnabled"] = config.toolSearch;
    e["isClaudeCodeForDesktopEnabled"] = true;
    if (!config.effort.empty()) e["defaultModelEffort"] = config.effort;
    return e;
}

Result<std::string> claude_route_url_validate(std::string_view url) {
    std::string_view trimmed = text::trim(url);
    auto parsed = http::Url::parse(trimmed);
    if (!parsed) return fail(parsed.error().context("线路地址无效"));
    if ((parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->has_host() ||
        parsed->host().empty())
        return fail("线路地址必须为 HTTP 或 HTTPS");
    if (!parsed->username().empty() || !parsed->password().empty() || parsed->query() || parsed->fragment())
        return fail("线路地址不能携带凭据或查询参数");
    std::string_view out = trimmed;
    while (out.ends_with('/')) out.remove_suffix(1);
    if (out.ends_with("/v1")) out.remove_suffix(3);
    return std::string(out);
}

bool url_host_is_loopback(std::string_view url) {
    auto parsed = http::Url::parse(url);
    if (!parsed) return false;
    const auto& h = parsed->host();
    if (h == "localhost" || h == "[::1]") return true;
    // The parser writes IPv4 hosts in dotted form; a domain such as
    // "127.example.com" holds letters.
    return h.starts_with("127.") && h.find_first_not_of("0123456789.") == std::string::npos;
}

void claude_model_serialize(const ClaudeModel& m, std::string& out) {
    Json e = Json::object();
    e["id"] = m.id;
    e["displayName"] = m.displayName;
    e["supports1m"] = m.supports1m;
    e["contextWindow"] = m.contextWindow;
    out += e.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string claude_models_serialize(const std::vector<ClaudeModel>& models) {
    std::string out = "[";
    for (std::size_t i = 0; i < models.size(); ++i) {
        if (i) out += ',';
        claude_model_serialize(models[i], out);
    }
    out += ']';
    return out;
}

}  // namespace vv::claude
