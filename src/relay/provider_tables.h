#pragma once
// Provider tables of a Codex config.toml, read and edited as layout-keeping
// documents: every provider the text may select becomes an explicit table
// under an id that does not collide with one built into Codex.
//
// "Standard table" below means a table that is not written inline: one with
// its own header, an implicit super-table (`[model_providers.x]` without
// `[model_providers]`) or a table made by dotted keys. "Table-like" adds
// inline tables.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "toml/document.h"

namespace vv::relay {

inline constexpr std::string_view kModelProvidersKey = "model_providers";

bool toml_is_standard_table(std::optional<toml::Kind> k);
bool toml_is_table_like(std::optional<toml::Kind> k);

// The error of a configuration text that does not parse: "config.toml TOML 解析失败：{}".
Error relay_config_toml_parse_error(const Error& parser_error);
// Leading U+FEFF characters dropped; a blank rest is the empty document.
Result<toml::Document> relay_config_parse_document(std::string_view text);
// The printed document; the empty text when the print is blank, else ending with "\n".
std::string relay_config_document_text(const toml::Document& doc);
// "\n" appended when the text is empty or does not end with one.
std::string relay_config_ensure_trailing_newline(std::string_view text);

// The trimmed top-level model_provider when it is a non-blank string.
std::optional<std::string> relay_config_model_provider(const toml::Document& doc);
// model_providers.<id> as a standard table (an inline one is rewritten with a
// header; any other value is replaced by an empty table).
Status relay_config_provider_table(toml::Document& doc, std::string_view id);
// The base itself, else "{base}-2", "{base}-3", ... : the first id model_providers does not hold.
std::string relay_config_free_provider_id(const toml::Document& doc, std::string_view base);
void relay_config_rename_provider_table(toml::Document& doc, std::string_view old_id, std::string_view new_id);
// profiles.*.model_provider values equal (as written) to old_id become new_id.
void relay_config_rename_profile_providers(toml::Document& doc, std::string_view old_id, std::string_view new_id);
// The entry at `path` is a standard table switched off (`enabled = false` or `disabled = true`).
bool relay_config_vivazeed_off_entry(const toml::Document& doc, const toml::Path& path);

// Brings every provider the text may select into an explicit table under a
// free id: inline model_providers rewritten as a table, tables of the ids
// built into Codex moved to "{id}-custom", a shorthand base URL turned into a
// "custom" table, a dangling "chatgpt" selection dropped. A text that needs
// none of this comes back byte for byte.
Result<std::string> relay_config_normalize_provider_tables(std::string_view text);

}  // namespace vv::relay
