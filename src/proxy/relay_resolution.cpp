#include "proxy/relay_resolution.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "platform/fs.h"
#include "proxy/body_text.h"
#include "relay/model_lists.h"
#include "relay/model_suffix.h"
#include "relay/models_cache.h"
#include "relay/relay_config.h"
#include "settings/relay_api_key.h"
#include "support/credentials.h"
#include "support/paths.h"

namespace vv::proxy {

namespace {

const RelayProfile* find_profile(const std::vector<RelayProfile>& profiles, std::string_view id) {
    const RelayProfile* found = nullptr;
    // A later profile with an equal id stands for the id, as in the rotation's member check.
    for (const RelayProfile& p : profiles)
        if (p.id == id) found = &p;
    return found;
}

bool same_aggregate(const service::AggregateRotationState& s, const AggregateRelayProfile& a) {
    return s.aggregate_id == a.id && s.name == a.name && s.strategy == a.strategy && s.members == a.members;
}

}  // namespace

std::optional<std::string> conversation_key(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    for (std::string_view key : kConversationKeys) {
        auto it = body.find(key);
        if (it == body.end() || !it->is_string()) continue;
        std::string_view t = text::trim(it->get_ref<const std::string&>());
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

Result<std::string> proxy_relay_api_key(const RelayProfile& profile, const BackendSettings& settings,
                                        const std::filesystem::path& credentials_store,
                                        const std::filesystem::path& auth_json) {
    // The one decision of which key goes upstream lives in core support.
    return settings::relay_profile_api_key(profile, settings, credentials_store, auth_json);
}

namespace {

// Model → the relay ids of the active aggregate's members that list it, in
// the aggregate's order (a member listed twice counts once).
std::unordered_map<std::string, std::vector<std::string>> aggregate_models(const BackendSettings& settings) {
    std::unordered_map<std::string, std::vector<std::string>> out;
    std::optional<AggregateRelayProfile> aggregate = settings::settings_active_aggregate_profile(settings);
    if (!aggregate) return out;
    for (const settings::AggregateRelayMember& m : aggregate->members) {
        auto member = service::relay_rotation_member_profile(settings, m.relayId);
        if (!member) continue;
        for (const std::string& id : relay::relay_profile_model_ids(*member)) {
            std::vector<std::string>& listing = out[text::trimmed(id)];
            if (std::find(listing.begin(), listing.end(), m.relayId) == listing.end()) listing.push_back(m.relayId);
        }
    }
    out.erase(std::string());
    return out;
}

}  // namespace

ModelIndex ModelIndex::build(const BackendSettings& settings, const relay::ModelCatalogServices& catalog) {
    ModelIndex index;
    index.aggregate_ = aggregate_models(settings);
    const RelayProfile active = settings::settings_active_relay_profile(settings);
    for (std::string& id : relay::relay_profile_model_ids(active)) index.active_models_.insert(text::trimmed(id));

    // The others, in settings order; a route's source is the first of them
    // whose trimmed id matches the relay id that found the model.
    std::vector<std::size_t> others;
    std::vector<RelayProfile> listed;
    std::unordered_map<std::string, std::size_t> source_by_id;
    for (std::size_t i = 0; i < settings.relayProfiles.size(); ++i) {
        const RelayProfile& p = settings.relayProfiles[i];
        if (!p.enabled || p.id == active.id) continue;
        others.push_back(i);
        listed.push_back(p);
        source_by_id.emplace(text::trimmed(p.id), i);
    }
    std::unordered_map<std::size_t, std::string> chat_base_urls;
    auto found = [&](std::string_view relay_id, std::string upstream_model) -> std::optional<Found> {
        auto source = source_by_id.find(text::trimmed(relay_id));
        if (source == source_by_id.end()) return std::nullopt;
        auto url = chat_base_urls.find(source->second);
        if (url == chat_base_urls.end())
            url = chat_base_urls
                      .emplace(source->second, relay::relay_profile_chat_base_url(settings.relayProfiles[source->second]))
                      .first;
        return Found{source->second, std::move(upstream_model), url->second};
    };

    // First the slugs under which the model catalogue lists the other
    // profiles' models ("m1@relay" where the active profile has an m1 of its
    // own, every model as "model@relay" on the vendor's relay).
    // A model the active aggregate's members list is offered pinned to each
    // of them ("m1@a"): such a pin is a route as well.
    const std::vector<std::string> members = relay::relay_active_aggregate_members(settings);
    for (const auto& entry : catalog.model_catalog_profile_entries(active, listed, members)) {
        if (entry.profileId.empty()) continue;
        std::string key = text::trimmed(entry.slug);
        if (index.catalogue_.count(key)) continue;  // the first entry of a key decides
        std::string upstream = entry.model.empty() ? key : entry.model;
        if (auto f = found(entry.profileId, std::move(upstream))) index.catalogue_.emplace(std::move(key), std::move(*f));
    }
    // On the vendor's relay after onboarding only the catalogue routes.
    index.catalogue_only_ = settings.vandrelOnboardingCompleted && settings::is_vandrel_relay_profile(active);
    if (index.catalogue_only_) return index;
    // Then the other profiles' model lists by plain id; the requested model
    // itself goes upstream.
    for (std::size_t i : others) {
        const RelayProfile& p = settings.relayProfiles[i];
        if (!relay::relay_profile_routes_via_chat_base_url(p)) continue;
        for (std::string_view piece : relay::model_list_pieces(p.modelList)) {
            if (piece.front() == '#') continue;
            std::string base = relay::model_suffix_parse(piece).base;
            if (index.listed_.count(base)) continue;
            if (auto f = found(p.id, base)) index.listed_.emplace(std::move(base), std::move(*f));
        }
    }
    return index;
}

const std::vector<std::string>* ModelIndex::aggregate_members(const std::string& model) const {
    auto it = aggregate_.find(model);
    return it == aggregate_.end() ? nullptr : &it->second;
}

const ModelIndex::Found* ModelIndex::find(const std::string& model) const {
    if (model.empty() || active_models_.count(model)) return nullptr;
    if (auto it = catalogue_.find(model); it != catalogue_.end()) return &it->second;
    if (catalogue_only_) return nullptr;
    if (auto it = listed_.find(model); it != listed_.end()) return &it->second;
    return nullptr;
}

std::optional<ModelRoute> model_route_resolve(const BackendSettings& settings, const ModelIndex& index,
                                              std::string_view requested_model,
                                              const std::filesystem::path& credentials_store) {
    const ModelIndex::Found* found = index.find(text::trimmed(requested_model));
    if (!found || found->source >= settings.relayProfiles.size()) return std::nullopt;
    const RelayProfile& source = settings.relayProfiles[found->source];
    const std::string& upstream_model = found->upstream_model;

    RelayProfile r = settings::relay_profile_placeholder();
    r.id = fmt::format("{}{}:{}", kCustomModelPrefix, source.id, upstream_model);
    r.name = fmt::format("{} / {}", relay::provider_display_name(source), upstream_model);
    r.baseUrl = found->chat_base_url;
    r.upstreamBaseUrl = r.baseUrl;
    auto key = proxy_relay_api_key(source, settings, credentials_store, {});
    r.apiKey = key ? *key : std::string();
    r.authContents = source.authContents;
    r.protocol = relay::relay_profile_model_protocol(source, upstream_model).value_or(source.protocol);
    r.relayMode = settings::RelayMode::PureApi;
    return ModelRoute{std::move(r), upstream_model, source.id};
}

std::optional<ModelRoute> model_route_resolve(const BackendSettings& settings,
                                              const relay::ModelCatalogServices& catalog,
                                              std::string_view requested_model,
                                              const std::filesystem::path& credentials_store) {
    if (text::is_blank(requested_model)) return std::nullopt;
    return model_route_resolve(settings, ModelIndex::build(settings, catalog), requested_model, credentials_store);
}

std::expected<void, AggregateRelayError> aggregate_resolve_members(const std::vector<RelayProfile>& profiles,
                                                                   const AggregateRelayProfile& aggregate) {
    return service::aggregate_check_members(profiles, aggregate);
}

AggregateResult<RelayProfile> RelayRotation::resolve(const BackendSettings& settings,
                                                     std::optional<std::string> conversation, bool move,
                                                     service::ServingMembers serving) {
    std::optional<AggregateRelayProfile> aggregate = settings::settings_active_aggregate_profile(settings);
    if (!aggregate) {
        clear();
        return settings::settings_active_relay_profile(settings);
    }
    std::lock_guard lock(mutex_);
    if (!state_ || !same_aggregate(*state_, *aggregate)) {
        auto built = service::relay_rotation_active_aggregate(settings);
        if (!built) return std::unexpected(built.error());  // the rotation keeps what it held
        state_.emplace(std::move(*built));
    }
    if (move) return service::relay_rotation_next(*state_, settings, conversation, serving);
    return service::relay_rotation_peek(*state_, settings);
}

AggregateResult<RelayProfile> RelayRotation::resolve_effective(const BackendSettings& settings,
                                                               std::optional<std::string> conversation,
                                                               service::ServingMembers serving) {
    return resolve(settings, std::move(conversation), true, serving);
}

AggregateResult<RelayProfile> RelayRotation::resolve_for_models(const BackendSettings& settings) {
    return resolve(settings, std::nullopt, false, nullptr);
}

AggregateResult<std::vector<RelayProfile>> relay_aggregate_candidates(const BackendSettings& settings,
                                                                      std::string_view current_id,
                                                                      service::ServingMembers serving) {
    std::optional<AggregateRelayProfile> aggregate = settings::settings_active_aggregate_profile(settings);
    std::vector<RelayProfile> out;
    if (!aggregate) return out;
    if (auto checked = aggregate_resolve_members(settings.relayProfiles, *aggregate); !checked)
        return std::unexpected(checked.error());
    const std::size_t n = aggregate->members.size();
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (aggregate->members[i].relayId == current_id) {
            start = i + 1;
            break;
        }
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::string& id = aggregate->members[(start + i) % n].relayId;
        if (!service::member_serves(serving, id)) continue;
        const RelayProfile* p = find_profile(settings.relayProfiles, id);
        if (!p) return std::unexpected(AggregateRelayError::unknown_member(aggregate->id, id));
        out.push_back(*p);
    }
    return out;
}

void RelayRotation::advance(const BackendSettings& settings, bool failed, std::optional<std::string_view> relay_id) {
    if (!settings::settings_active_aggregate_profile(settings)) {
        clear();
        return;
    }
    std::lock_guard lock(mutex_);
    if (failed && state_) service::relay_rotation_failed(*state_, relay_id);
}

void RelayRotation::clear() {
    std::lock_guard lock(mutex_);
    state_.reset();
}

Status relay_fill_api_key(RelayProfile& profile, const BackendSettings& settings, const ProxyCredentialSources& sources) {
    auto key = proxy_relay_api_key(profile, settings, sources.credentials_store, sources.auth_json);
    if (!key) return std::unexpected(key.error());
    profile.apiKey = std::move(*key);
    return {};
}

bool is_custom_model_id(std::string_view id) { return text::starts_with(id, kCustomModelPrefix); }

Status upstream_base_and_key_check(const RelayProfile& profile) {
    if (text::is_blank(profile.baseUrl)) return refuse("上游 Base URL 不能为空");
    if (text::is_blank(profile.apiKey)) return refuse("上游 Key 不能为空");
    return {};
}

std::optional<std::string> upstream_config_check(RelayRotation& rotation, const BackendSettings& settings,
                                                 const std::filesystem::path& codex_home) {
    auto store = support::credentials_file_path();
    std::filesystem::path store_path = store ? *store : std::filesystem::path();
    auto relay = rotation.resolve_for_models(settings);
    if (!relay) return relay.error().display_text();
    auto key = proxy_relay_api_key(*relay, settings, store_path, codex_home / "auth.json");
    if (!key) return key.error().message();
    relay->apiKey = std::move(*key);
    if (auto ok = upstream_base_and_key_check(*relay); !ok) return ok.error().message();
    return std::nullopt;
}

ProxyCredentialSources proxy_credential_sources_for_home(const std::filesystem::path& codex_home,
                                                         const BackendSettings& settings) {
    ProxyCredentialSources s;
    if (auto store = support::credentials_file_path()) s.credentials_store = *store;
    s.auth_json = codex_home / "auth.json";
    for (const auto& c : settings.codexClientProfiles) {
        if (c.codexHome.lexically_normal() == codex_home.lexically_normal()) {
            s.client_app_path = c.appPath;
            break;
        }
    }
    return s;
}

std::string pick_first_non_empty_text(std::string_view value, const std::optional<std::string>& fallback) {
    if (auto t = text::trim(value); !t.empty()) return std::string(t);
    if (fallback) {
        if (auto f = text::trim(*fallback); !f.empty()) return std::string(f);
    }
    return {};
}

}  // namespace vv::proxy
