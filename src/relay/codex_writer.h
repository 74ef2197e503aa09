#pragma once
// The one writer of a Codex home's config.toml and auth.json. Renderers hand
// it texts; it carries the user's own settings over from the live file (when
// asked), applies the computer-use guard's edits, normalises the provider
// tables, validates, and writes nothing when nothing changed. Otherwise it
// stashes an official login that is being replaced, backs up the previous
// pair, writes auth.json and then config.toml (each atomically, readable by
// the user only: both can hold keys) and puts both back when the second write
// fails. Writes of one Codex home from this process are serialised.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "relay/neighbours.h"
#include "toml/document.h"

namespace vv::relay {

struct RenderedCodexFiles {
    std::string config_text;
    std::optional<std::string> auth_text;
    std::optional<std::string> previous_config;
    std::optional<std::string> previous_auth;
};

// Writes a dormant provider table under model_providers.<id>:
// with `keep_header`, a standard table keeps its header line and the comments above it.
Status relay_config_put_dormant_provider_table(toml::Document& doc, std::string_view id, bool keep_header);

Status relay_config_carry_over_key(toml::Document& target, const std::string& key, const toml::Document& existing);
// Carries the live document's entries the renderer does not own into the new one.
Status relay_config_carry_over(toml::Document& rendered, const toml::Document& existing);
// Checks the final config.toml text with a plain TOML reader (the provider
// references of the root and of every profile, the reserved provider ids);
// `config_path` names it in the message.
Status relay_config_validate_config(std::string_view text, const std::filesystem::path& config_path);

// `computer_use`: the guard whose edits config.toml gets; null when the guard is off.
Result<RenderedCodexFiles> relay_config_render_files(const std::filesystem::path& codex_home, std::string_view config_text,
                                                     const std::optional<std::string>& auth_text,
                                                     const ComputerUseServices* computer_use, bool merge);
// The backup folder of the previous pair; none when nothing was written or
// there was nothing to back up.
Result<std::optional<std::string>> relay_config_write_codex_files(const std::filesystem::path& codex_home,
                                                                  std::string_view config_text,
                                                                  const std::optional<std::string>& auth_text,
                                                                  const ComputerUseServices* computer_use, bool merge);

}  // namespace vv::relay
