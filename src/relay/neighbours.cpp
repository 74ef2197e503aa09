#include "relay/neighbours.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "relay/model_suffix.h"
#include "support/conversions.h"

namespace vv::relay {

Json profile_map_object(std::string_view text) {
    auto v = json::parse(text);
    if (v && v->is_object()) return std::move(*v);
    return Json::object();
}

namespace {

std::optional<std::uint64_t> window_of(const Json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > 0) return n;
        return std::nullopt;
    }
    if (v.is_string()) return model_suffix_parse_window(v.get_ref<const std::string&>());
    return std::nullopt;
}

constexpr std::uint64_t kDefaultWindow = 272000;

// A neutral entry in Codex's model-list format.
const char* const kTemplateModel = R"({
  "slug": "",
  "display_name": "",
  "description": "",
  "default_reasoning_level": "medium",
  "supported_reasoning_levels": [
    {"effort": "low", "description": "Fast responses with lighter reasoning"},
    {"effort": "medium", "description": "Balances speed and reasoning depth"},
    {"effort": "high", "description": "Greater reasoning depth for complex problems"}
  ],
  "shell_type": "shell_command",
  "visibility": "list",
  "supported_in_api": true,
  "priority": 1000,
  "availability_nux": null,
  "upgrade": null,
  "base_instructions": "You are Codex, a coding agent. Help the user with their software engineering tasks.",
  "supports_reasoning_summaries": true,
  "default_reasoning_summary": "auto",
  "support_verbosity": false,
  "default_verbosity": null,
  "apply_patch_tool_type": "freeform",
  "truncation_policy": {"mode": "tokens", "limit": 10000},
  "supports_parallel_tool_calls": true,
  "context_window": 272000,
  "max_context_window": 272000,
  "auto_compact_token_limit": null,
  "effective_context_window_percent": 95,
  "experimental_supported_tools": [],
  "input_modalities": ["text", "image"],
  "additional_speed_tiers": [],
  "service_tiers": []
})";


}  // namespace

std::vector<CatalogEntry> ModelCatalogServices::model_catalog_collect_models(const ModelListEntries& list,
                                                                            std::string_view legacy_model,
                                                                            const Json& aliases) const {
    std::vector<CatalogEntry> out;
    std::set<std::string> seen;
    auto add = [&](std::string_view name) {
        ModelSuffix parsed = model_suffix_parse(name);
        if (parsed.base.empty() || !seen.insert(parsed.base).second) return;
        CatalogEntry e;
        e.slug = parsed.base;
        e.contextWindow = parsed.window;
        if (!e.contextWindow) {
            auto w = list.windows.find(e.slug);
            if (w != list.windows.end()) e.contextWindow = model_suffix_parse_window(w->second);
        }
        e.displayName = e.slug;
        if (aliases.is_object()) {
            auto a = aliases.find(e.slug);
            if (a != aliases.end() && a->is_string() && !text::is_blank(a->get_ref<const std::string&>()))
                e.displayName = text::trimmed(a->get_ref<const std::string&>());
        }
        out.push_back(std::move(e));
    };
    for (std::string_view piece : model_list_pieces(list.text)) add(piece);
    if (out.empty() && !text::is_blank(legacy_model)) add(legacy_model);
    return out;
}

std::optional<std::uint64_t> ModelCatalogServices::model_catalog_long_context_window(std::string_view model_id,
                                                                                    const Json& long_context) const {
    if (!long_context.is_object()) return std::nullopt;
    std::string id(model_id);
    if (auto slash = id.rfind('/'); slash != std::string::npos) id = id.substr(slash + 1);
    if (auto at = id.find('@'); at != std::string::npos) id = id.substr(0, at);
    id = text::to_lower_ascii(id);
    while (id.starts_with("anthropic.")) id = id.substr(10);
    if (!id.starts_with("claude-")) return std::nullopt;
    auto it = long_context.find(std::string(model_id));
    if (it == long_context.end()) it = long_context.find(id);
    if (it == long_context.end() || !it->is_string()) return std::nullopt;
    std::string v = text::to_lower_ascii(text::trim(it->get_ref<const std::string&>()));
    if (v == "on") return 1000000;
    if (v == "off") return 272000;
    return std::nullopt;
}

std::vector<ExtraModelEntry> ModelCatalogServices::model_catalog_profile_entries(
    const RelayProfile& p, std::span<const RelayProfile> others) const {
    std::set<std::string> seen;
    for (auto& id : relay_profile_model_ids(p)) seen.insert(id);
    std::vector<ExtraModelEntry> out;
    for (const RelayProfile& o : others) {
        const std::string label = text::is_blank(o.name) ? o.id : text::trimmed(o.name);
        for (auto& id : relay_profile_model_ids(o)) {
            if (!seen.insert(id).second) continue;
            out.push_back({id, fmt::format("{} / {}", label, id), std::nullopt});
        }
    }
    return out;
}

std::vector<ExtraModelEntry> ModelCatalogServices::models_cache_profile_entries(const RelayProfile& p) const {
    auto entries = model_catalog_collect_models(relay_profile_model_list_entries(p), p.model,
                                                profile_map_object(p.modelAliases));
    std::vector<ExtraModelEntry> out;
    for (auto& e : entries) out.push_back({e.slug, e.displayName, e.contextWindow});
    return out;
}

std::string ModelCatalogServices::model_catalog_provider_label(const RelayProfile& p, std::string_view,
                                                               std::string_view display_name) const {
    if (settings::is_vandrel_relay_profile(p)) return fmt::format("{} / {}", "Vandrel", display_name);
    return std::string(display_name);
}

void ModelCatalogServices::model_catalog_apply_auto_compact_limits(std::vector<CatalogEntry>& entries,
                                                                   const Json& auto_compact,
                                                                   std::optional<std::uint64_t> window,
                                                                   std::optional<std::uint64_t> limit) const {
    for (CatalogEntry& e : entries) {
        const std::uint64_t w = e.contextWindow.value_or(window.value_or(kDefaultWindow));
        std::optional<std::uint64_t> own;
        if (auto_compact.is_object()) {
            auto it = auto_compact.find(e.slug);
            if (it != auto_compact.end()) own = window_of(*it);
        }
        if (own) e.autoCompactLimit = std::min(*own, w);
        else if (limit) e.autoCompactLimit = std::min(*limit, w);
        else e.autoCompactLimit.reset();
    }
}

std::string ModelCatalogServices::model_catalog_json_from_entries(const std::vector<CatalogEntry>& entries,
                                                                  std::optional<std::uint64_t> window,
                                                                  const Json* templ) const {
    const Json base = templ ? *templ : builtin_template_model();
    Json models = Json::array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const CatalogEntry& e = entries[i];
        models.push_back(support::model_catalog_entry(base, e.slug, e.displayName, e.displayName,
                                             e.contextWindow.value_or(window.value_or(kDefaultWindow)),
                                             e.autoCompactLimit, 1000 + i));
    }
    Json doc = Json::object();
    doc["models"] = std::move(models);
    return doc.dump();
}

std::vector<Json> ModelCatalogServices::model_catalog_template_entries(const std::vector<ExtraModelEntry>& extras,
                                                                       std::optional<std::uint64_t> window,
                                                                       std::size_t priority_offset) const {
    const Json base = builtin_template_model();
    std::vector<Json> out;
    for (std::size_t i = 0; i < extras.size(); ++i) {
        const ExtraModelEntry& e = extras[i];
        out.push_back(support::model_catalog_entry(base, e.slug, e.displayName, fmt::format("自定义供应商 · {}", e.displayName),
                                          e.contextWindow.value_or(window.value_or(kDefaultWindow)), std::nullopt,
                                          1000 + priority_offset + i));
    }
    return out;
}

Json ModelCatalogServices::builtin_template_model() const {
    static const Json templ = Json::parse(kTemplateModel);
    return templ;
}

// ---- installation -----------------------------------------------------------------------------

namespace {

template <class T>
struct Installed {
    std::mutex m;
    std::shared_ptr<const T> current = std::make_shared<T>();
    std::shared_ptr<const T> get() {
        std::lock_guard lock(m);
        return current;
    }
    void set(std::shared_ptr<const T> s) {
        std::lock_guard lock(m);
        current = s ? std::move(s) : std::make_shared<T>();
    }
};

Installed<ModelCatalogServices>& catalog_slot() {
    static Installed<ModelCatalogServices> slot;
    return slot;
}

// The guard has no stand-in: its slot stays empty until one is installed.
struct ComputerUseSlot {
    std::mutex m;
    std::shared_ptr<const ComputerUseServices> current;
};

ComputerUseSlot& computer_use_slot() {
    static ComputerUseSlot slot;
    return slot;
}

std::mutex route_mutex;
std::function<Result<std::string>()> route_loader;

}  // namespace

const ModelCatalogServices& model_catalog_services() {
    // The installed object lives as long as the process keeps it installed;
    // installs happen at start-up and in tests between cases.
    thread_local std::shared_ptr<const ModelCatalogServices> held;
    held = catalog_slot().get();
    return *held;
}

void install_model_catalog_services(std::shared_ptr<const ModelCatalogServices> services) {
    catalog_slot().set(std::move(services));
}

std::shared_ptr<const ComputerUseServices> computer_use_services() {
    ComputerUseSlot& slot = computer_use_slot();
    std::lock_guard lock(slot.m);
    return slot.current;
}

void install_computer_use_services(std::shared_ptr<const ComputerUseServices> services) {
    ComputerUseSlot& slot = computer_use_slot();
    std::lock_guard lock(slot.m);
    slot.current = std::move(services);
}

Result<std::string> relay_api_route_load() {
    std::function<Result<std::string>()> loader;
    {
        std::lock_guard lock(route_mutex);
        loader = route_loader;
    }
    if (!loader) return fail("the saved API route is unknown: no route reader is installed");
    return loader();
}

void install_api_route_loader(std::function<Result<std::string>()> loader) {
    std::lock_guard lock(route_mutex);
    route_loader = std::move(loader);
}

}  // namespace vv::relay
