#include "relay/model_catalog_files.h"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "platform/fs.h"
#include "relay/home_files.h"
#include "relay/models_cache.h"
#include "relay/neighbours.h"
#include "relay/provider_tables.h"
#include "relay/relay_config.h"
#include "support/atomic_write.h"
#include "support/conversions.h"

namespace vv::relay {

namespace {

// Moves the first entry with this slug to the front; true when one was found.
bool move_to_front(std::vector<CatalogEntry>& entries, std::string_view slug) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].slug != slug) continue;
        CatalogEntry e = std::move(entries[i]);
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        entries.insert(entries.begin(), std::move(e));
        return true;
    }
    return false;
}

}  // namespace

Result<std::optional<std::uint64_t>> relay_config_parse_positive_limit(std::string_view text, std::string_view label) {
    std::string_view t = text::trim(text);
    if (t.empty()) return std::optional<std::uint64_t>();
    auto not_positive = [&](std::string_view reason) {
        return fail(Error(std::string(reason)).context(fmt::format("{}必须是正整数", label)));
    };
    std::string_view digits = t;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return not_positive("invalid digit found in string");
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return not_positive("invalid digit found in string");
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return not_positive("number too large to fit in target type");
        n = n * 10 + d;
    }
    if (n == 0) return fail(fmt::format("{}必须大于 0", label));
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return not_positive("number too large to fit in a TOML integer");
    return std::optional<std::uint64_t>(n);
}

std::string relay_config_catalog_file_name(std::string_view id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : id) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string relay_config_catalog_legacy_file_name(std::string_view id) {
    std::string out;
    for (std::size_t i = 0; i < id.size();) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if (c < 0x80) {
            out += (std::isalnum(c) || c == '-' || c == '_') ? static_cast<char>(c) : '-';
            ++i;
            continue;
        }
        // One character outside ASCII, whatever its length in bytes.
        out += '-';
        ++i;
        while (i < id.size() && (static_cast<unsigned char>(id[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

std::string relay_config_catalog_relative_path(std::string_view id) {
    return fmt::format("model-catalogs/{}.json", relay_config_catalog_file_name(id));
}

std::string relay_config_catalog_legacy_relative_path(std::string_view id) {
    return fmt::format("model-catalogs/{}.json", relay_config_catalog_legacy_file_name(id));
}

std::optional<std::string> relay_config_top_level_string(std::string_view config_text, std::string_view key) {
    auto raw = toml::top_level_value(config_text, key);
    if (!raw) return std::nullopt;
    std::string_view t = text::trim(*raw);
    if (t.size() > 1 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return std::string(t);
}

Result<std::optional<Json>> relay_config_build_model_catalog(const ModelCatalogServices& catalog,
                                                              const settings::RelayProfile& p,
                                                              std::span<const settings::RelayProfile> others,
                                                              const std::optional<std::string>& current_model,
                                                              std::span<const std::string> aggregate_members) {
    std::vector<CatalogEntry> entries =
        catalog.model_catalog_collect_models(relay_profile_model_list_entries(p), p.model,
                                             profile_map_object(p.modelAliases));
    std::set<std::string> hidden;
    support::collect_trimmed_lines_into_set(p.hiddenModels, hidden);
    std::erase_if(entries, [&](const CatalogEntry& e) { return hidden.count(e.slug) > 0; });

    const bool vendor = settings::is_vandrel_relay_profile(p);
    bool moved = false;
    if (vendor) {
        if (current_model && move_to_front(entries, *current_model)) moved = true;
        else if (auto def = relay_profile_default_model(p)) moved = move_to_front(entries, *def);
    }

    auto window = relay_config_parse_positive_limit(p.contextWindow, kContextWindowLabel);
    if (!window) return std::unexpected(std::move(window.error()));
    const Json auto_compact = profile_map_object(p.modelAutoCompact);
    const Json long_context = profile_map_object(p.modelLongContext);
    if (!vendor && !long_context.empty()) {
        for (auto& e : entries)
            if (auto w = catalog.model_catalog_long_context_window(e.slug, long_context)) e.contextWindow = w;
    }
    const std::vector<ExtraModelEntry> extras = catalog.model_catalog_profile_entries(p, others, aggregate_members);

    bool needed = moved || !hidden.empty() || !extras.empty() || !auto_compact.empty() || !long_context.empty();
    for (const auto& e : entries) {
        if (needed) break;
        needed = e.contextWindow.has_value() || e.displayName != e.slug ||
                 catalog.model_catalog_provider_label(p, e.slug, e.displayName) != e.displayName;
    }
    if (!needed) return std::optional<Json>();

    for (auto& e : entries) e.displayName = catalog.model_catalog_provider_label(p, e.slug, e.displayName);
    auto limit = relay_config_parse_positive_limit(p.autoCompactLimit, kAutoCompactLabel);
    if (!limit) return std::unexpected(std::move(limit.error()));
    catalog.model_catalog_apply_auto_compact_limits(entries, auto_compact, *window, *limit);

    Json doc;
    auto parsed = json::parse(catalog.model_catalog_json_from_entries(entries, *window, nullptr));
    if (parsed && parsed->is_object()) {
        doc = std::move(*parsed);
    } else {
        doc = Json::object();
        doc["models"] = Json::array();
    }
    if (!extras.empty() && doc.contains("models") && doc["models"].is_array()) {
        for (auto& e : catalog.model_catalog_template_entries(extras, *window, entries.size()))
            doc["models"].push_back(std::move(e));
    }
    return std::optional<Json>(std::move(doc));
}

Status relay_config_write_model_catalog(const fs::path& codex_home, std::string_view relative_path,
                                        const Json& catalog) {
    const fs::path target = codex_home / fs::path(std::string(relative_path));
    if (auto st = platform::create_directories(target.parent_path()); !st) return st;
    auto text = json::to_pretty(catalog);
    std::string body = text ? *text : catalog.dump(-1, ' ', false, Json::error_handler_t::replace);
    return support::write_file_atomically(target, body);
}

Result<std::string> relay_config_apply_model_catalog(const ModelCatalogServices& catalog, const fs::path& codex_home,
                                                     const settings::RelayProfile& p,
                                                     std::string_view config_text,
                                                     std::span<const settings::RelayProfile> others,
                                                     std::span<const std::string> aggregate_members) {
    auto lock = lock_codex_home(codex_home);
    if (auto st = models_cache_write_profile(catalog, codex_home, p, others, aggregate_members); !st)
        return std::unexpected(std::move(st.error()));
    const std::string relative = relay_config_catalog_relative_path(p.id);
    // A catalogue under the profile's earlier file name is the profile's own
    // too: it is rebuilt under the current name and config.toml points there.
    if (auto named = relay_config_top_level_string(config_text, "model_catalog_json");
        named && *named != relative && *named != relay_config_catalog_legacy_relative_path(p.id))
        return std::string(config_text);
    auto built = relay_config_build_model_catalog(catalog, p, others, relay_config_top_level_string(config_text, "model"),
                                                  aggregate_members);
    if (!built) return std::unexpected(std::move(built.error()));
    if (!*built) return std::string(config_text);
    if (auto st = relay_config_write_model_catalog(codex_home, relative, **built); !st)
        return std::unexpected(std::move(st.error()));
    auto doc = relay_config_parse_document(config_text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (settings::is_vandrel_relay_profile(p)) doc->remove({"model_context_window"});
    if (auto st = doc->set({"model_catalog_json"}, toml::Value::string(relative)); !st)
        return std::unexpected(std::move(st.error()));
    return relay_config_document_text(*doc);
}

Status relay_config_sync_active_model_catalog(const ModelCatalogServices& catalog, const fs::path& codex_home,
                                              const settings::BackendSettings& settings) {
    auto lock = lock_codex_home(codex_home);
    if (auto st = models_cache_sync_active(catalog, codex_home, settings); !st) return st;
    if (settings::settings_effective_selection(settings).is_official()) return {};
    const settings::RelayProfile p = settings::settings_active_relay_profile(settings);
    const auto others = relay_other_enabled_profiles(settings, p.id);
    std::string text;
    if (auto live = read_optional_utf8(codex_home / "config.toml"); live && *live) text = std::move(**live);
    std::string relative = relay_config_catalog_relative_path(p.id);
    if (auto named = relay_config_top_level_string(text, "model_catalog_json"); named && *named != relative) {
        // config.toml still names the file under the profile's earlier name:
        // that is the file Codex reads, so it is the one rebuilt.
        if (*named != relay_config_catalog_legacy_relative_path(p.id)) return {};
        relative = *named;
    }
    auto built = relay_config_build_model_catalog(catalog, p, others, relay_config_top_level_string(text, "model"),
                                                  relay_active_aggregate_members(settings));
    if (!built) return std::unexpected(std::move(built.error()));
    if (!*built) return {};
    return relay_config_write_model_catalog(codex_home, relative, **built);
}

}  // namespace vv::relay
