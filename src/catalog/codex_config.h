#pragma once
// What the model catalogue reads of the Codex home: the values of config.toml
// (read with the TOML editor's parser, so a provider written as an inline or
// dotted table counts like one under its own header), the API key in
// auth.json, and the one upstream that the configured provider names.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::catalog {

namespace fs = std::filesystem;

using TextMap = std::map<std::string, std::string>;

struct CodexConfigSnapshot {
    TextMap top_level;
    std::map<std::string, TextMap> profiles;
    std::map<std::string, TextMap> model_providers;
    // top_level with the values of the profile that `profile` names laid over it.
    TextMap effective;
    // Absent when read; "missing" when the file does not exist; else the reason.
    std::optional<std::string> read_error;
};

inline constexpr std::string_view kReadMissing = "missing";

CodexConfigSnapshot codex_config_read(const fs::path& config_path);
// The same from a text already read.
CodexConfigSnapshot codex_config_parse(std::string_view text);

// Variables by name, as the process had them when the snapshot was taken.
class EnvironmentSnapshot {
public:
    using Lookup = std::function<std::optional<std::string>(const std::string&)>;
    // The process environment.
    static EnvironmentSnapshot process();
    static EnvironmentSnapshot of(std::map<std::string, std::string> vars);
    std::optional<std::string> get(const std::string& name) const;

private:
    Lookup lookup_;
};

std::string codex_auth_json_api_key(const fs::path& auth_json_path);
std::string env_first_value(const EnvironmentSnapshot& env, const std::vector<std::string>& names);
std::pair<std::string, std::optional<TextMap>> codex_config_provider_table(
    const std::map<std::string, TextMap>& tables, std::string_view provider_id);

struct UpstreamCandidate {
    std::string id;
    std::string type;
    std::string name;
    std::string base_url;
    std::string api_key;
};

// The configured provider as the one upstream to ask. Its key comes from the
// provider table's own key fields, then from the variables the table names;
// the generic variables and auth.json belong to the providers that take
// Codex's own login key (requires_openai_auth), so only those fall back to them.
std::optional<UpstreamCandidate> codex_config_upstream_candidate(const std::map<std::string, TextMap>& tables,
                                                                 const TextMap& effective,
                                                                 const EnvironmentSnapshot& env,
                                                                 std::string_view fallback_key);

}  // namespace vv::catalog
