#pragma once
// Small conversions several areas share: lines of tool output and profile
// texts, shell quoting for commands sent over SSH, model catalogue entries for
// suffixed models, ordering keys for model names, and the computer-use guard's
// plugin entries and runtime lookup. Pure functions of their arguments; the
// runtime lookup reads the file system.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace vv::support {

// The lines trimmed, blank ones left out (the remote names `git remote` prints).
std::vector<std::string> non_empty_trimmed_lines(std::string_view text);

// Adds the hidden model names of a profile's `hiddenModels` text to the set:
// each line trimmed, cut before its first "[", trimmed again, kept when not empty.
void collect_trimmed_lines_into_set(std::string_view hidden_models, std::set<std::string>& names);

// Each text as one POSIX shell word: '...' with every ' written as '\''.
std::vector<std::string> shell_quote_args(std::span<const std::string> args);

// One suffixed model as the caller parsed it.
struct SuffixedModel {
    std::string slug;
    std::string display_name;
    std::optional<std::uint64_t> context_window;
    std::optional<std::uint64_t> auto_compact_limit;
};

inline constexpr std::uint64_t kDefaultCatalogContextWindow = 272000;

// One entry of Codex's models cache: the template's keys, with the slug,
// names, window, compaction limit and priority of this model and the
// fields Codex needs to list it.
Json model_catalog_entry(const Json& entry_template, std::string_view slug, std::string_view display_name,
                         std::string_view description, std::uint64_t window,
                         std::optional<std::uint64_t> auto_compact_limit, std::uint64_t priority);

// One Codex model catalogue entry per model: a copy of the template with the
// catalogue keys set (a key the template has keeps its place).
std::vector<Json> model_suffix_catalog_entries(std::span<const SuffixedModel> models, const Json& entry_template,
                                               std::optional<std::uint64_t> default_window);

// Plugin entries of the computer-use guard's marketplace, one per (name, category).
Json marketplace_plugin_entries(std::span<const std::pair<std::string, std::string>> plugins);

// For each entry of the folder (one per installed runtime version), the path
// entry/bin/node_modules/@oai/sky/package.json when it is a regular file, in
// listing order. An unreadable folder gives nothing.
std::vector<std::filesystem::path> computer_use_runtime_packages(const std::filesystem::path& dir);

}  // namespace vv::support
