#pragma once
// Which relay profile serves a model request, and which to try after it: a
// model that another profile offers goes to that profile (a model route);
// otherwise the active relay, or the member of the active aggregate that its
// rotation picks, followed by the aggregate's other members for failover.
// The rotation of the active aggregate is kept by the protocol proxy that
// resolves with it.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "proxy/chat_json.h"
#include "relay/neighbours.h"
#include "service/relay_rotation.h"
#include "settings/settings.h"

namespace vv::proxy {

using settings::AggregateRelayProfile;
using settings::BackendSettings;
using settings::RelayProfile;
using service::AggregateRelayError;

template <class T>
using AggregateResult = std::expected<T, AggregateRelayError>;

// Where the forwarding finds API keys.
struct ProxyCredentialSources {
    std::filesystem::path credentials_store;
    std::filesystem::path auth_json;  // the Codex home's auth.json
    std::optional<std::string> client_app_path;
};

struct ModelRoute {
    RelayProfile relay;  // key resolved
    std::string upstream_model;
    std::string source_relay_id;
};

inline constexpr std::string_view kCustomModelPrefix = "custom-model:";
// The conversation a body names: the first non-blank string of kConversationKeys
// (proxy/body_text.h); none when it names none.
std::optional<std::string> conversation_key(const Json& body);

// The API key to send for a profile: settings::relay_profile_api_key.
Result<std::string> proxy_relay_api_key(const RelayProfile& profile, const BackendSettings& settings,
                                        const std::filesystem::path& credentials_store,
                                        const std::filesystem::path& auth_json);

// Where the model route finds a requested model, built once from the settings
// (the plan snapshot holds one beside the settings it was built from), so that
// a request's lookup costs the same whatever the number of profiles. It
// refers to profiles by their place in `settings.relayProfiles`: use it only
// with the settings it was built from.
class ModelIndex {
public:
    ModelIndex() = default;
    // `catalog` gives the slugs under which the catalogue lists the other profiles' models.
    static ModelIndex build(const BackendSettings& settings, const relay::ModelCatalogServices& catalog);

    struct Found {
        std::size_t source = 0;  // the source profile's place in relayProfiles
        std::string upstream_model;
        std::string chat_base_url;  // the source's upstream address
    };
    // The route target of a trimmed, non-empty model; none when the active
    // profile serves it itself or nothing routes it.
    const Found* find(const std::string& model) const;
    // The relay ids of the active aggregate's members that list a trimmed
    // model; none when no member lists it (or no aggregate is active). Such a
    // model is the aggregate's: its strategy picks among these members.
    const std::vector<std::string>* aggregate_members(const std::string& model) const;

private:
    std::unordered_map<std::string, std::vector<std::string>> aggregate_;
    std::unordered_set<std::string> active_models_;
    // The catalogue's entries for the other profiles' models, by trimmed key.
    std::unordered_map<std::string, Found> catalogue_;
    // The other profiles' model-list ids, looked up only when the catalogue
    // does not decide alone (not on the vendor relay after onboarding).
    std::unordered_map<std::string, Found> listed_;
    bool catalogue_only_ = false;
};

std::optional<ModelRoute> model_route_resolve(const BackendSettings& settings, const ModelIndex& index,
                                              std::string_view requested_model,
                                              const std::filesystem::path& credentials_store);
// The same with an index built for this one call (tests, one-off callers).
std::optional<ModelRoute> model_route_resolve(const BackendSettings& settings,
                                              const relay::ModelCatalogServices& catalog,
                                              std::string_view requested_model,
                                              const std::filesystem::path& credentials_store);

// Where the active aggregate's rotation stands. It is rebuilt whenever the
// active aggregate differs from the one it was built for (and dropped while
// no aggregate is active).
class RelayRotation {
public:
    RelayRotation() = default;
    RelayRotation(const RelayRotation&) = delete;
    RelayRotation& operator=(const RelayRotation&) = delete;

    // The relay that serves a request of `conversation`, the rotation moved
    // on; with `serving`, a member among those (see service::ServingMembers).
    AggregateResult<RelayProfile> resolve_effective(const BackendSettings& settings,
                                                    std::optional<std::string> conversation,
                                                    service::ServingMembers serving = nullptr);
    // The relay the rotation points at now, the rotation left where it is.
    AggregateResult<RelayProfile> resolve_for_models(const BackendSettings& settings);
    // After an attempt on `relay_id`: a failed one moves a failover
    // aggregate to the member after the one that failed.
    void advance(const BackendSettings& settings, bool failed, std::optional<std::string_view> relay_id = {});
    void clear();

private:
    AggregateResult<RelayProfile> resolve(const BackendSettings& settings, std::optional<std::string> conversation,
                                          bool move, service::ServingMembers serving);

    std::mutex mutex_;
    std::optional<service::AggregateRotationState> state_;
};

// The active aggregate's other members in circular order after `current_id`
// (only the serving ones when `serving` names some).
AggregateResult<std::vector<RelayProfile>> relay_aggregate_candidates(const BackendSettings& settings,
                                                                      std::string_view current_id,
                                                                      service::ServingMembers serving = nullptr);
std::expected<void, AggregateRelayError> aggregate_resolve_members(const std::vector<RelayProfile>& profiles,
                                                                   const AggregateRelayProfile& aggregate);

Status relay_fill_api_key(RelayProfile& profile, const BackendSettings& settings, const ProxyCredentialSources& sources);

bool is_custom_model_id(std::string_view id);
Status upstream_base_and_key_check(const RelayProfile& profile);
// Why the relay the rotation points at now could not be used (none: it can).
std::optional<std::string> upstream_config_check(RelayRotation& rotation, const BackendSettings& settings,
                                                 const std::filesystem::path& codex_home);
ProxyCredentialSources proxy_credential_sources_for_home(const std::filesystem::path& codex_home,
                                                         const BackendSettings& settings);
std::string pick_first_non_empty_text(std::string_view text, const std::optional<std::string>& fallback);

}  // namespace vv::proxy
