#include "catalog/documents.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "catalog/custom.h"
#include "channels/options.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "platform/fs.h"
#include "relay/model_suffix.h"
#include "support/conversions.h"
#include "relay/relay_config.h"

namespace vv::catalog {

namespace {

std::string string_or_empty(const Json& obj, const char* key) {
    const std::string* s = json::string_member(obj, key);
    return s ? *s : std::string();
}

bool nonempty_array(const Json& doc, const char* key) {
    if (!doc.is_object()) return false;
    auto it = doc.find(key);
    return it != doc.end() && it->is_array() && !it->empty();
}

std::set<std::string> hidden_names(const RelayProfile& p) {
    std::set<std::string> out;
    support::collect_trimmed_lines_into_set(p.hiddenModels, out);
    return out;
}

std::vector<RelayProfile> others_of(const std::optional<BackendSettings>& settings, const RelayProfile& p,
                                    bool drop_vendor) {
    std::vector<RelayProfile> out;
    if (!settings) return out;
    for (const auto& o : settings->relayProfiles) {
        if (o.id == p.id) continue;
        if (drop_vendor && settings::is_vandrel_relay_profile(o)) continue;
        out.push_back(o);
    }
    return out;
}

Json sorted_array(const std::set<std::string>& names) {
    Json out = Json::array();
    for (const auto& n : names) out.push_back(n);  // std::set orders by bytes
    return out;
}

constexpr std::uint64_t kMissing = std::numeric_limits<std::uint64_t>::max();

}  // namespace

Json responses_api_record(std::string_view status, std::string_view endpoint, std::string_view message) {
    Json r = Json::object();
    r["status"] = status;
    r["endpoint"] = endpoint;
    r["message"] = message;
    return r;
}

std::vector<std::string> relay_profile_channel_model_names(const RelayProfile& p) {
    const ModelListEntries entries = relay_profile_model_list_entries(p);
    std::vector<std::string> out;
    for (auto& m : model_catalog_collect_models(entries.text, entries.windows, p.model, string_map(p.modelAliases)))
        out.push_back(std::move(m.slug));
    return out;
}

Json model_detail_object(const RelayProfile& p, const CatalogModel& record, std::optional<std::uint64_t> default_window) {
    const std::uint64_t w = model_window(record, default_window);
    Json d = Json::object();
    d["slug"] = record.slug;
    d["display_name"] = model_catalog_provider_label(p, record.displayName);
    d["context_window"] = w;
    d["max_context_window"] = w;
    d["effective_context_window_percent"] = 100;
    d["auto_compact_token_limit"] = record.autoCompactTokenLimit ? Json(*record.autoCompactTokenLimit) : Json(nullptr);
    return d;
}

Json relay_profile_model_list_document(const fs::path& codex_home, const RelayProfile& p) {
    const bool vendor = settings::is_vandrel_relay_profile(p);
    std::vector<std::string> names = relay_profile_channel_model_names(p);
    if (vendor) model_catalog_order_preferred(names);
    const ProfileModels own = relay_profile_catalog_models(p);
    Json details = Json::array();
    for (const auto& r : own.records) details.push_back(model_detail_object(p, r, own.default_window));

    std::string model = text::trimmed(p.model);
    if (vendor && is_codex_review_model(model)) model.clear();
    const std::string provider_id = text::trimmed(p.id);
    const std::string provider_name = text::is_blank(p.name) ? provider_id : text::trimmed(p.name);
    std::string default_model;
    if (auto preferred = model_catalog_pick_preferred_default(names)) default_model = *preferred;
    else if (!names.empty()) default_model = names.front();

    Json models = Json::array();
    for (const auto& n : names) models.push_back(n);
    Json source = Json::object();
    source["id"] = "relay-profile:" + p.id;
    source["type"] = "relay_profile_model_list";
    source["name"] = provider_name;
    source["base_url"] = text::trimmed(p.baseUrl);
    source["status"] = "ok";
    source["models"] = names.size();
    source["responses_api"] = responses_api_record("unknown", "", "");

    Json doc = Json::object();
    doc["status"] = names.empty() ? "not_configured" : "ok";
    doc["path"] = platform::display(codex_home / "config.toml");
    doc["model"] = model;
    doc["model_provider"] = provider_id;
    doc["provider_name"] = provider_name;
    doc["default_model"] = default_model;
    doc["models"] = std::move(models);
    doc["model_details"] = std::move(details);
    doc["sources"] = Json::array({std::move(source)});
    doc["responses_api"] = responses_api_record("unknown", "", "");
    return doc;
}

std::set<std::string> relay_provider_display_names(const std::optional<BackendSettings>& settings,
                                                   const std::optional<RelayProfile>& profile) {
    std::set<std::string> out;
    auto add = [&](const RelayProfile& p) {
        std::string name = relay::provider_display_name(p);
        if (!text::is_blank(name)) out.insert(std::move(name));
    };
    if (profile) add(*profile);
    if (settings)
        for (const auto& p : settings->relayProfiles) add(p);
    return out;
}

void model_catalog_strip_provider_models(Json& doc, const std::set<std::string>& labels,
                                         const std::set<std::string>& protected_slugs) {
    if (!doc.is_object()) return;
    auto details = doc.find("model_details");
    if (details == doc.end() || !details->is_array()) return;
    std::set<std::string> removed;
    Json kept = Json::array();
    for (auto& d : *details) {
        const std::string slug = text::trimmed(string_or_empty(d, "slug"));
        const std::string name = string_or_empty(d, "display_name");
        const auto sep = name.find(" / ");
        if (sep != std::string::npos && !labels.empty() && labels.count(text::trimmed(name.substr(0, sep))) &&
            !protected_slugs.count(slug)) {
            if (!slug.empty()) removed.insert(slug);
            continue;
        }
        kept.push_back(std::move(d));
    }
    *details = std::move(kept);
    if (removed.empty()) return;
    for (const auto& d : *details)
        if (const std::string* slug = json::string_member(d, "slug")) removed.erase(text::trimmed(*slug));
    auto models = doc.find("models");
    if (models == doc.end() || !models->is_array()) return;
    Json list = Json::array();
    for (auto& m : *models)
        if (!(m.is_string() && removed.count(text::trimmed(m.get_ref<const std::string&>())))) list.push_back(std::move(m));
    *models = std::move(list);
}

void model_catalog_add_relay_entries(Json& doc, const RelayProfile& p, std::span<const RelayProfile> others,
                                     const std::optional<BackendSettings>& settings) {
    std::set<std::string> protected_slugs;
    for (auto& id : relay_profile_model_ids(p)) protected_slugs.insert(std::move(id));
    model_catalog_strip_provider_models(doc, relay_provider_display_names(settings, p), protected_slugs);
    std::vector<CustomModelRecord> records = model_catalog_custom_records_for_profile(p, others);
    if (records.empty() || !doc.is_object()) return;
    std::unordered_set<std::string> existing;
    std::size_t count = 0;
    if (auto models = doc.find("models"); models != doc.end() && models->is_array()) {
        count = models->size();
        for (const auto& m : *models)
            if (m.is_string()) existing.insert(m.get<std::string>());
    }
    std::vector<CustomModelRecord> fresh;
    for (auto& r : records)
        if (!existing.count(text::trimmed(r.slug))) fresh.push_back(std::move(r));
    if (fresh.empty()) return;
    const std::vector<Json> entries = model_catalog_template_entries(fresh, positive_decimal(p.contextWindow), count);
    if (!doc.contains("models")) doc["models"] = Json::array();
    if (doc["models"].is_array())
        for (const auto& e : entries)
            if (const std::string* slug = json::string_member(e, "slug")) doc["models"].push_back(*slug);
    if (!doc.contains("model_details")) doc["model_details"] = Json::array();
    if (!doc["model_details"].is_array()) return;
    auto copy = [](const Json& e, const char* key, Json fallback) {
        auto it = e.find(key);
        return it == e.end() ? fallback : *it;
    };
    for (const auto& e : entries) {
        Json d = Json::object();
        d["slug"] = copy(e, "slug", "");
        d["display_name"] = copy(e, "display_name", "");
        d["context_window"] = copy(e, "context_window", 0);
        d["max_context_window"] = copy(e, "max_context_window", 0);
        d["effective_context_window_percent"] = 100;
        d["auto_compact_token_limit"] = copy(e, "auto_compact_token_limit", nullptr);
        doc["model_details"].push_back(std::move(d));
    }
}

Json model_catalog_display_names(const Json& doc) {
    Json out = Json::object();
    if (!doc.is_object()) return out;
    auto details = doc.find("model_details");
    if (details == doc.end() || !details->is_array()) return out;
    for (const auto& d : *details) {
        const std::string slug = text::trimmed(string_or_empty(d, "slug"));
        const std::string name = text::trimmed(string_or_empty(d, "display_name"));
        if (!slug.empty() && !name.empty()) out[slug] = name;
    }
    return out;
}

namespace {

// Orders `models` by the position of the relay profile that offers each model.
void order_by_relay(Json& doc, const BackendSettings& settings, const std::optional<RelayProfile>& profile) {
    auto models_it = doc.find("models");
    if (models_it == doc.end() || !models_it->is_array()) return;
    std::unordered_map<std::string, std::uint64_t> position;
    for (std::size_t i = 0; i < settings.relayProfiles.size(); ++i) position[settings.relayProfiles[i].id] = i;
    auto name_of = [](const Json& v) { return v.is_string() ? text::trimmed(v.get_ref<const std::string&>()) : std::string(); };

    std::unordered_map<std::string, std::uint64_t> routed;
    for (const auto& m : *models_it) {
        const std::string n = name_of(m);
        if (auto at = n.rfind('@'); at != std::string::npos)
            if (auto pos = position.find(n.substr(at + 1)); pos != position.end()) routed[n] = pos->second;
    }
    for (const auto& r : model_catalog_custom_records(settings.relayProfiles)) {
        auto pos = position.find(r.profileId);
        if (pos != position.end()) routed.try_emplace(text::trimmed(r.slug), pos->second);
    }
    std::uint64_t current = kMissing;
    std::unordered_set<std::string> own;
    if (profile) {
        if (auto pos = position.find(profile->id); pos != position.end()) current = pos->second;
        for (auto& n : relay_profile_channel_model_names(*profile)) own.insert(text::trimmed(n));
    }
    struct Key {
        std::uint64_t key;
        std::size_t index;
        std::string name;
    };
    std::vector<Key> keys;
    for (std::size_t i = 0; i < models_it->size(); ++i) {
        std::string n = name_of((*models_it)[i]);
        std::uint64_t k = current;
        if (!own.count(n))
            if (auto r = routed.find(n); r != routed.end()) k = r->second;
        keys.push_back({k, i, std::move(n)});
    }
    std::sort(keys.begin(), keys.end(),
              [](const Key& a, const Key& b) { return a.key != b.key ? a.key < b.key : a.index < b.index; });
    Json sorted = Json::array();
    std::vector<std::string> names;
    for (auto& k : keys) {
        sorted.push_back(k.name);
        names.push_back(std::move(k.name));
    }
    *models_it = std::move(sorted);

    auto details_it = doc.find("model_details");
    if (details_it == doc.end() || !details_it->is_array()) return;
    std::unordered_map<std::string, Json> by_slug;
    for (const auto& d : *details_it)
        if (const std::string* slug = json::string_member(d, "slug")) by_slug[text::trimmed(*slug)] = d;
    std::vector<Json> reordered = model_details_for_names(names, by_slug);
    if (!reordered.empty() && reordered.size() == names.size()) {
        Json list = Json::array();
        for (auto& d : reordered) list.push_back(std::move(d));
        *details_it = std::move(list);
    }
}

// What the effective selection makes of the catalogue.
enum class CatalogMode {
    Official,  // the official service: the relays' provider models go
    Relay,     // a relay profile is active: its models, the other relays' entries, its hidden models removed
    Plain,     // neither: the base as it is
};

CatalogMode catalog_mode(const std::optional<BackendSettings>& settings, const std::optional<RelayProfile>& profile) {
    if (settings && settings::settings_effective_selection(*settings).is_official()) return CatalogMode::Official;
    return profile ? CatalogMode::Relay : CatalogMode::Plain;
}

// The document a relay's catalogue starts from: the profile's own model list
// when it has one (with the base's message and sources), else the base,
// marked live when the base has models.
Json relay_base_document(Json base, const fs::path& codex_home, const RelayProfile& profile) {
    Json own = relay_profile_model_list_document(codex_home, profile);
    if (!nonempty_array(own, "models")) {
        if (nonempty_array(base, "models")) {
            base["refresh_status"] = "live";
            base["refresh_source"] = "upstream_models_api";
        }
        return base;
    }
    own["refresh_status"] = "profile";
    own["refresh_source"] = "relay_profile_model_list";
    const std::string* message = json::string_member(base, "message");
    own["refresh_message"] = message ? *message : std::string(kProfileListMessage);
    if (auto sources = base.find("sources"); sources != base.end() && sources->is_array()) {
        // The base may already be this profile's own document (the refresh
        // passes it in); its source record is not listed twice.
        Json merged = *sources;
        std::unordered_set<std::string> ids;
        for (const auto& s : merged) ids.insert(string_or_empty(s, "id"));
        if (own["sources"].is_array())
            for (const auto& s : own["sources"])
                if (!ids.count(string_or_empty(s, "id"))) merged.push_back(s);
        own["sources"] = std::move(merged);
    }
    return own;
}

void remove_hidden_models(Json& doc, const std::set<std::string>& hidden) {
    if (hidden.empty()) return;
    if (auto details = doc.find("model_details"); details != doc.end() && details->is_array()) {
        Json kept = Json::array();
        for (auto& d : *details) {
            const std::string* slug = json::string_member(d, "slug");
            const bool drop = slug && hidden.count(text::trimmed(*slug));
            if (!drop) kept.push_back(std::move(d));
        }
        *details = std::move(kept);
    }
    if (auto models = doc.find("models"); models != doc.end() && models->is_array())
        model_list_remove_names(*models, hidden);
}

// The custom models of the other relays (and the profile's own, unless the
// vendor's catalogue stands for it) as the picker lists them.
Json other_relay_models(const std::optional<BackendSettings>& settings, const RelayProfile& profile) {
    const std::vector<RelayProfile> others = others_of(settings, profile, true);
    std::vector<CustomModelRecord> records = model_catalog_custom_records_for_profile(profile, others);
    const bool vendor_catalog =
        settings && settings::is_vandrel_relay_profile(profile) && settings->vandrelOnboardingCompleted;
    if (!vendor_catalog) {
        const std::vector<RelayProfile> alone{profile};
        for (auto& r : model_catalog_custom_records(alone)) records.push_back(std::move(r));
    }
    Json summaries = Json::array();
    for (const auto& r : records) summaries.push_back(custom_model_summary(r));
    return summaries;
}

// The models hidden by the active profile and by every other relay profile.
std::set<std::string> hidden_model_names(const std::optional<BackendSettings>& settings,
                                         const std::optional<RelayProfile>& profile) {
    std::set<std::string> hidden;
    if (profile) hidden = hidden_names(*profile);
    if (settings)
        for (const auto& p : settings->relayProfiles)
            if (!profile || p.id != profile->id) support::collect_trimmed_lines_into_set(p.hiddenModels, hidden);
    return hidden;
}

}  // namespace

Json model_catalog_refresh_result(Json base, const fs::path& codex_home, const std::optional<BackendSettings>& settings,
                                  const std::optional<RelayProfile>& profile) {
    if (!base.is_object()) base = Json::object();
    const CatalogMode mode = catalog_mode(settings, profile);
    const bool official = mode == CatalogMode::Official;
    const std::set<std::string> labels = relay_provider_display_names(settings, profile);

    Json doc = mode == CatalogMode::Relay ? relay_base_document(std::move(base), codex_home, *profile) : std::move(base);
    if (official) model_catalog_strip_provider_models(doc, labels, {});
    if (mode == CatalogMode::Relay) {
        model_catalog_add_relay_entries(doc, *profile, others_of(settings, *profile, false), settings);
        remove_hidden_models(doc, hidden_names(*profile));
    }
    if (settings) order_by_relay(doc, *settings, profile);

    doc["model_display_names"] = official ? Json::object() : model_catalog_display_names(doc);
    doc["custom_models_enabled"] = !official;
    if (mode == CatalogMode::Relay) doc["other_relay_models"] = other_relay_models(settings, *profile);
    doc["hidden_model_names"] = sorted_array(official ? std::set<std::string>() : hidden_model_names(settings, profile));
    doc["custom_provider_labels"] = sorted_array(labels);
    return doc;
}

Json model_catalog_merge_channel_catalog(const fs::path& codex_home, const BackendSettings& settings,
                                         const RelayProfile& vendor_profile, Json catalog) {
    const Json options = channels::channel_picker_build_options(catalog, vendor_profile);
    const std::vector<std::string> offered = channels::channel_catalog_default_models(options);
    const std::unordered_set<std::string> offered_set(offered.begin(), offered.end());
    std::vector<std::string> v;
    std::unordered_set<std::string> in_v;
    for (std::string_view line : text::split_lines(vendor_profile.modelList)) {
        std::string base = relay::model_suffix_parse(line).base;
        if (offered_set.count(base) && in_v.insert(base).second) v.push_back(std::move(base));
    }
    for (const auto& name : offered)
        if (in_v.insert(name).second) v.push_back(name);

    RelayProfile copy = settings::relay_profile_clone(vendor_profile);
    channels::channel_catalog_models_text(copy, options);
    copy.modelList.clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) copy.modelList += '\n';
        copy.modelList += v[i];
    }
    if (!in_v.count(copy.model)) copy.model.clear();

    Json doc = relay_profile_model_list_document(codex_home, copy);
    doc["status"] = "ok";
    Json source = Json::object();
    source["id"] = "vandrel-channel-catalog";
    source["type"] = "vandrel_website_channel_catalog";
    source["status"] = "ok";
    source["models"] = v.size();
    doc["sources"] = Json::array({std::move(source)});
    const std::optional<BackendSettings> with(settings);
    const std::vector<RelayProfile> others = others_of(with, vendor_profile, true);
    model_catalog_add_relay_entries(doc, copy, others, with);

    Json vendor_models = Json::array();
    for (const auto& n : v) vendor_models.push_back(n);
    doc["vandrel_models"] = std::move(vendor_models);
    doc["vandrel_catalog_enabled"] = true;
    doc["channel_catalog"] = channels::channel_picker_options_response(catalog, vendor_profile);
    auto copy_member = [&](const char* key) {
        auto it = catalog.is_object() ? catalog.find(key) : catalog.end();
        return catalog.is_object() && it != catalog.end() ? *it : Json(nullptr);
    };
    doc["catalog_version"] = copy_member("catalog_version");
    doc["generated_at"] = copy_member("generated_at");
    doc["refresh_source"] = "vandrel_website_channel_catalog";
    doc["refresh_status"] = "live";
    doc["refresh_message"] = kVendorCatalogMessage;
    doc["custom_models_enabled"] = true;
    doc["model_display_names"] = model_catalog_display_names(doc);
    doc["custom_provider_labels"] = sorted_array(relay_provider_display_names(with, vendor_profile));
    Json hidden = Json::array();
    for (auto& n : relay_profile_channel_model_names(vendor_profile))
        if (!in_v.count(n)) hidden.push_back(std::move(n));
    doc["hidden_model_names"] = std::move(hidden);
    Json summaries = Json::array();
    for (const auto& r : model_catalog_custom_records_for_profile(copy, others)) summaries.push_back(custom_model_summary(r));
    doc["other_relay_models"] = std::move(summaries);
    return doc;
}

}  // namespace vv::catalog
