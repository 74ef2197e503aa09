#pragma once
// Model ids with a context window in square brackets at their end: a model
// list entry "gpt-5[1m]" stands for gpt-5 with a window of one million tokens.
// One grammar for everything that splits names into model and window.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::relay {

struct ModelSuffix {
    std::string base;                   // the trimmed base id, or the whole trimmed text
    std::optional<std::uint64_t> window;  // set only for a valid, non-zero window
};

// The entries of a model list (modelList and its kin): the pieces between "\n",
// "\r" and ",", trimmed, empty ones dropped.
std::vector<std::string_view> model_list_pieces(std::string_view list);

// "name[200k]" -> ("name", 200000); "[1m]", "a[0]", "a[1.5k]" -> whole text, no window.
ModelSuffix model_suffix_parse(std::string_view text);
// A window text on its own: "+200 k", "1M", "128000"; none when it is not one.
std::optional<std::uint64_t> model_suffix_parse_window(std::string_view text);

}  // namespace vv::relay
