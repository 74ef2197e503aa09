#include "proxy/relay_resolution.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "platform/fs.h"
#include "relay/model_suffix.h"
#include "relay/neighbours.h"
#include "relay/relay_config.h"
#include "settings/relay_api_key.h"
#include "support/credentials.h"
#include "support/paths.h"

namespace vv::proxy {

using settings::AggregateRelayStrategy;
using settings::RelayProtocol;

namespace {

std::string display_name(const RelayProfile& p) {
    if (auto n = text::trim(p.name); !n.empty()) return std::string(n);
    if (auto i = text::trim(p.id); !i.empty()) return std::string(i);
    return "未命名供应商";
}

// ---- the rotation state of the active aggregate --------------------------------------

struct RotationCache {
    std::mutex mutex;
    std::optional<service::AggregateRotationState> state;
};

RotationCache& rotation_cache() {
    static RotationCache c;
    return c;
}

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

AggregateResult<RelayProfile> resolve(const BackendSettings& settings, std::optional<std::string> conversation,
                                      bool move) {
    std::optional<AggregateRelayProfile> aggregate = settings::settings_active_aggregate_profile(settings);
    RotationCache& cache = rotation_cache();
    if (!aggregate) {
        relay_rotation_cache_clear();
        return settings::settings_active_relay_profile(settings);
    }
    std::lock_guard lock(cache.mutex);
    if (!cache.state || !same_aggregate(*cache.state, *aggregate)) {
        auto built = service::relay_rotation_active_aggregate(settings);
        if (!built) return std::unexpected(built.error());  // the cache keeps what it held
        cache.state.emplace(std::move(*built));
    }
    if (move) return service::relay_rotation_next(*cache.state, settings, conversation);
    return service::relay_rotation_peek(*cache.state, settings);
}

}  // namespace

std::optional<std::string> conversation_key(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    for (const char* key : {"conversation", "conversation_id", "previous_response_id"}) {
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

std::vector<std::string> relay_profile_model_ids(const RelayProfile& profile) {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (std::string_view piece : relay::model_list_pieces(profile.modelList)) {
        std::string id(piece);
        if (seen.insert(id).second) ids.push_back(std::move(id));
    }
    return ids;
}

std::optional<RelayProtocol> relay_profile_model_protocol(const RelayProfile& profile, std::string_view model) {
    Json map = json::parse_or_null(profile.modelProtocols);
    if (!map.is_object()) return std::nullopt;
    auto it = map.find(std::string(text::trim(model)));
    if (it == map.end() || !it->is_string()) return std::nullopt;
    const std::string& v = it->get_ref<const std::string&>();
    if (v == "responses") return RelayProtocol::Responses;
    if (v == "chatCompletions") return RelayProtocol::ChatCompletions;
    return std::nullopt;
}

std::optional<ModelRoute> model_route_resolve(const BackendSettings& settings, std::string_view requested_model,
                                              const std::filesystem::path& credentials_store) {
    std::string model = text::trimmed(requested_model);
    if (model.empty()) return std::nullopt;
    RelayProfile active = settings::settings_active_relay_profile(settings);
    for (const std::string& id : relay_profile_model_ids(active))
        if (id == model) return std::nullopt;
    std::vector<const RelayProfile*> others;
    for (const RelayProfile& p : settings.relayProfiles)
        if (p.enabled && p.id != active.id) others.push_back(&p);

    std::optional<std::string> relay_id;
    std::string upstream_model = model;
    if (settings.vandrelOnboardingCompleted && settings::is_vandrel_relay_profile(active)) return std::nullopt;
    // The slugs under which the model catalogue lists the other profiles'
    // models ("m1@relay" where the active profile has an m1 of its own).
    std::vector<RelayProfile> listed;
    for (const RelayProfile* p : others) listed.push_back(*p);
    for (const auto& entry : relay::model_catalog_services().model_catalog_profile_entries(active, listed)) {
        if (entry.profileId.empty() || text::trim(entry.slug) != model) continue;
        relay_id = entry.profileId;
        upstream_model = entry.model.empty() ? model : entry.model;
        break;
    }
    // Without the catalogue's entries: the other profiles' model lists by plain id.
    for (const RelayProfile* p : others) {
        if (relay_id) break;
        if (!relay::relay_profile_routes_via_chat_base_url(*p)) continue;
        std::size_t start = 0;
        const std::string& list = p->modelList;
        for (std::size_t i = 0; i <= list.size() && !relay_id; ++i) {
            if (i < list.size() && list[i] != '\n' && list[i] != '\r' && list[i] != ',') continue;
            std::string_view piece = text::trim(std::string_view(list).substr(start, i - start));
            start = i + 1;
            if (piece.empty() || piece.front() == '#') continue;
            if (relay::model_suffix_parse(piece).base == model) relay_id = p->id;
        }
        if (relay_id) break;
    }
    if (!relay_id) return std::nullopt;

    const RelayProfile* source = nullptr;
    for (const RelayProfile* p : others)
        if (text::trim(p->id) == text::trim(*relay_id)) {
            source = p;
            break;
        }
    if (!source) return std::nullopt;

    RelayProfile r = settings::relay_profile_placeholder();
    r.id = fmt::format("{}{}:{}", kCustomModelPrefix, source->id, upstream_model);
    r.name = fmt::format("{} / {}", display_name(*source), upstream_model);
    r.baseUrl = relay::relay_profile_chat_base_url(*source);
    r.upstreamBaseUrl = r.baseUrl;
    auto key = proxy_relay_api_key(*source, settings, credentials_store, {});
    r.apiKey = key ? *key : std::string();
    r.authContents = source->authContents;
    r.protocol = relay_profile_model_protocol(*source, upstream_model).value_or(source->protocol);
    r.relayMode = settings::RelayMode::PureApi;
    return ModelRoute{std::move(r), upstream_model, source->id};
}

std::expected<void, AggregateRelayError> aggregate_resolve_members(const std::vector<RelayProfile>& profiles,
                                                                   const AggregateRelayProfile& aggregate) {
    return service::aggregate_check_members(profiles, aggregate);
}

AggregateResult<RelayProfile> relay_resolve_effective(const BackendSettings& settings,
                                                      std::optional<std::string> conversation) {
    return resolve(settings, std::move(conversation), true);
}

AggregateResult<RelayProfile> relay_resolve_for_models(const BackendSettings& settings) {
    return resolve(settings, std::nullopt, false);
}

AggregateResult<std::vector<RelayProfile>> relay_aggregate_candidates(const BackendSettings& settings,
                                                                      std::string_view current_id) {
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
        const RelayProfile* p = find_profile(settings.relayProfiles, id);
        if (!p) return std::unexpected(AggregateRelayError::unknown_member(aggregate->id, id));
        out.push_back(*p);
    }
    return out;
}

void relay_rotation_advance(const BackendSettings& settings, bool failed) {
    if (!settings::settings_active_aggregate_profile(settings)) {
        relay_rotation_cache_clear();
        return;
    }
    RotationCache& cache = rotation_cache();
    std::lock_guard lock(cache.mutex);
    if (failed && cache.state && cache.state->strategy == AggregateRelayStrategy::Failover &&
        !cache.state->members.empty())
        cache.state->failover_index = (cache.state->failover_index + 1) % cache.state->members.size();
}

void relay_rotation_cache_clear() {
    RotationCache& cache = rotation_cache();
    std::lock_guard lock(cache.mutex);
    cache.state.reset();
}

Status relay_fill_api_key(RelayProfile& profile, const BackendSettings& settings, const ProxyCredentialSources& sources) {
    auto key = proxy_relay_api_key(profile, settings, sources.credentials_store, sources.auth_json);
    if (!key) return std::unexpected(key.error());
    profile.apiKey = std::move(*key);
    return {};
}

bool is_custom_model_id(std::string_view id) { return text::starts_with(id, kCustomModelPrefix); }

Status upstream_base_and_key_check(const RelayProfile& profile) {
    if (text::is_blank(profile.baseUrl)) return fail("上游 Base URL 不能为空");
    if (text::is_blank(profile.apiKey)) return fail("上游 Key 不能为空");
    return {};
}

std::optional<std::string> upstream_config_check(const BackendSettings& settings, const std::filesystem::path& codex_home) {
    auto store = support::credentials_file_path();
    std::filesystem::path store_path = store ? *store : std::filesystem::path();
    auto relay = relay_resolve_for_models(settings);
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
