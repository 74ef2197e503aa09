#pragma once
// What the Codex configuration needs of areas that are built above it: the
// model catalogue's rules (catalogue entries, entry templates, the labels and
// windows of models) and the computer-use guard's configuration edits. The
// relay area owns these interfaces; the owning areas implement them, and the
// composition root hands the implementations to the configuration writer as
// a ConfigNeighbours record (tests hand in the real implementation or fakes
// they build). Nothing here is process-wide: two records are two sets.
//
// A profile's model ids, default model and effective list are no service:
// they follow the one set of rules in relay/model_lists.h.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "relay/model_lists.h"
#include "settings/settings.h"

namespace vv::relay {

using settings::RelayProfile;

// ---- model catalogue ---------------------------------------------------------------

// A profile's map text (model aliases, automatic compaction limits...) as an
// object; an empty one when the text is blank or holds no object.
Json profile_map_object(std::string_view text);

// One model of a profile's catalogue.
struct CatalogEntry {
    std::optional<std::uint64_t> contextWindow;
    std::optional<std::uint64_t> autoCompactLimit;
    std::string slug;
    std::string displayName;
};

// A model added to Codex's lists on behalf of a relay (its own or another enabled one).
struct ExtraModelEntry {
    std::string slug;
    std::string displayName;
    std::optional<std::uint64_t> contextWindow;
    // What the catalogue knows of a model of another relay profile: its
    // relay's display name and id, the upstream model id, its alias, the
    // relay's base URL and its auto-compact limit.
    std::string providerName;
    std::string profileId;
    std::string model;
    std::string alias;
    std::string baseUrl;
    std::optional<std::uint64_t> autoCompactLimit;
};

class ModelCatalogServices {
public:
    virtual ~ModelCatalogServices() = default;
    virtual std::vector<CatalogEntry> model_catalog_collect_models(const ModelListEntries& list,
                                                                   std::string_view legacy_model,
                                                                   const Json& aliases) const = 0;
    virtual std::optional<std::uint64_t> model_catalog_long_context_window(std::string_view model_id,
                                                                           const Json& long_context) const = 0;
    // The entries for the other profiles' models beside p's own. When p is
    // the active aggregate, `aggregate_members` holds its members' relay ids
    // in its order (empty otherwise): the models they list are p's.
    virtual std::vector<ExtraModelEntry> model_catalog_profile_entries(
        const RelayProfile& p, std::span<const RelayProfile> others,
        std::span<const std::string> aggregate_members) const = 0;
    virtual std::vector<ExtraModelEntry> models_cache_profile_entries(const RelayProfile& p) const = 0;
    virtual std::string model_catalog_provider_label(const RelayProfile& p, std::string_view model_id,
                                                     std::string_view display_name) const = 0;
    virtual void model_catalog_apply_auto_compact_limits(std::vector<CatalogEntry>& entries, const Json& auto_compact,
                                                         std::optional<std::uint64_t> window,
                                                         std::optional<std::uint64_t> limit) const = 0;
    // {"models":[...]} with one entry per catalogue entry, copies of `templ`
    // (the built-in template when null).
    virtual std::string model_catalog_json_from_entries(const std::vector<CatalogEntry>& entries,
                                                        std::optional<std::uint64_t> window,
                                                        const Json* templ) const = 0;
    // Entries of the system's own: description "自定义供应商 · {name}", priority 1000 + offset + position.
    virtual std::vector<Json> model_catalog_template_entries(const std::vector<ExtraModelEntry>& extras,
                                                             std::optional<std::uint64_t> window,
                                                             std::size_t priority_offset) const = 0;
    // The first model of the built-in model list: the template of every entry.
    virtual Json builtin_template_model() const = 0;
};

// ---- computer-use guard ----------------------------------------------------------------

// The guard's own edits, applied to config.toml when the guard setting is on.
class ComputerUseServices {
public:
    virtual ~ComputerUseServices() = default;
    virtual std::optional<std::filesystem::path> computer_use_runtime_locate(
        const std::filesystem::path& codex_home) const = 0;
    virtual Result<std::optional<std::filesystem::path>> computer_use_bundled_marketplace_write(
        const std::filesystem::path& codex_home) const = 0;
    virtual Result<std::string> computer_use_config_apply(
        std::string_view config_text, const std::optional<std::filesystem::path>& runtime,
        const std::optional<std::filesystem::path>& plugin_dir) const = 0;
};

// ---- what the configuration writer is handed ---------------------------------------------

// Both are required: the composition root builds them once and every writer
// of the Codex home it serves shares them.
struct ConfigNeighbours {
    std::shared_ptr<const ModelCatalogServices> catalog;
    std::shared_ptr<const ComputerUseServices> computer_use;
};

}  // namespace vv::relay
