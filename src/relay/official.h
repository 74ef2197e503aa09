#pragma once
// Pointing Codex back at its own login: the system's provider tables stay
// defined but dormant (local helper address, placeholder bearer), the keys
// that select a relay go, and OPENAI_API_KEY leaves auth.json.
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "relay/neighbours.h"

namespace vv::relay {

struct OfficialConfig {
    std::string config_text;
    std::optional<std::string> auth_text;  // none: auth.json stays as it is
};

Result<OfficialConfig> relay_config_render_official_config(const std::filesystem::path& codex_home,
                                                           const std::optional<std::string>& auth_text);
// `computer_use`: the guard whose edits config.toml gets; null when the guard is off.
Status relay_config_apply_official(const std::filesystem::path& codex_home, const std::optional<std::string>& auth_text,
                                   const ComputerUseServices* computer_use);

}  // namespace vv::relay
