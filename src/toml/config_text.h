#pragma once
// Codex configuration texts (config.toml and its fragments) read and cleaned
// as text: the lines with their structure, the clean-up of repeated keys and
// tables, and the few values read through a TOML parse.
//
// Where a text is split into tables, the boundaries come from a TOML-aware scan
// (strings, multi-line strings and multi-line arrays are skipped), not from
// matching lines, so a multi-line string holding a line such as "[x]" stays
// whole. The scan is tolerant: it also finds the tables of a text that repeats
// a table or a key, which is exactly what the clean-up removes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toml/document.h"

namespace vv::toml {

// ---- lines of a configuration text ------------------------------------------------

struct ConfigLine {
    std::string_view text;  // without its line end ("\r\n" or "\n")
    // The line begins outside any string or multi-line value.
    bool structural = false;
    // A table or array-of-tables header line.
    bool header = false;
    // For a header: its text from "[" to the closing bracket, without a
    // trailing comment. For a key line: the key text before the first "=",
    // trimmed. Empty otherwise.
    std::string_view name;
};

// Splits at "\n" (a "\r" before it belongs to the line end); a last line
// without "\n" counts when it is not empty.
std::vector<ConfigLine> scan_lines(std::string_view text);

// The comment lines (with the blank lines among them) that stand before the
// first key or table of a text, with their line ends; empty when no comment
// comes first.
std::string_view leading_comment_block(std::string_view text);
// The trailing comment of a key line, outside strings, with the blanks before
// it ("  # note"); empty when there is none or the value goes on past the line.
std::string_view line_trailing_comment(std::string_view line);
// The text's own line end: "\r\n" when its first line ends so, else "\n".
std::string_view line_end_of(std::string_view text);
// The text with every line end ("\n" or "\r\n") written as `line_end`.
std::string with_line_ends(std::string_view text, std::string_view line_end);

// The trimmed text followed by one "\n", or the empty text when blank.
std::string text_with_newline(std::string_view text);
// Drops the repeated top-level keys and repeated tables of a text (the first
// occurrence stays); a dropped key takes the continuation lines of its value
// with it.
std::string normalize_config_text(std::string_view text);
// Drops the top-level lines that set `key`.
std::string remove_top_level_key(std::string_view text, std::string_view key);
// The raw text after "=" of the first top-level line setting `key`.
std::optional<std::string> top_level_value(std::string_view text, std::string_view key);

// ---- reading configuration texts (TOML) ---------------------------------------------

// Leading U+FEFF characters removed.
std::string_view strip_boms(std::string_view text);
// model_providers.<model_provider>.experimental_bearer_token, trimmed; found
// in standard and inline tables alike, so that what the system writes it can
// read back.
std::optional<std::string> text_bearer_token(std::string_view text);
// True when the text parses and names a provider in a non-blank model_provider.
bool names_model_provider(std::string_view text);

// ---- parsed configuration texts -------------------------------------------------------

// The text read by the editor once leading U+FEFF characters are skipped, as
// a table value (a blank text is an empty table); none when it does not parse.
std::optional<Value> parse_config_text(std::string_view text);
// The entry of a table value when it is a table (of any kind), else null.
const Value* table_entry(const Value& table, std::string_view key);
// The trimmed top-level model_provider string, when not blank.
std::optional<std::string> model_provider_of(const Value& doc);
// The trimmed base_url of the selected provider's table, else of the first
// provider table (by name) that has one.
std::optional<std::string> provider_base_url_of(const Value& doc);
// The top-level openai_base_url when present, else base_url, as written when
// it is a non-blank string.
std::optional<std::string> shorthand_base_url(const Value& doc);

}  // namespace vv::toml
