#pragma once
// The settings store: the record of every user setting (settings.json, shared
// with the manager program), its nested records and enumerations, loading with
// the provider-sync migration and the normalisation, saving, the partial patch
// from the Codex page, and the answers about which relay, aggregate or
// official login is in effect. Loading, saving and the patch apply the relay
// profile rules, so they are members of the store object (settings/store.h);
// what needs no rules is here.
//
// Every writer writes the whole file atomically. Record members are named like
// their JSON keys.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"

namespace vv::settings {

namespace fs = std::filesystem;

// ---- enumerations ---------------------------------------------------------------
// Written as their JSON texts; read from the exact text or from {"text": null}.

enum class LaunchMode { Patch, Relay };
enum class RelayProtocol { Responses, ChatCompletions };
enum class RelayModelInsertMode { ModelCatalog, Patch };
enum class AggregateRelayStrategy { Failover, ConversationRoundRobin, RequestRoundRobin, WeightedRoundRobin };
enum class RelayMode { Official, MixedApi, PureApi, Aggregate };
enum class ZedOpenStrategy { AddToFocusedWorkspace, ReuseWindow, NewWindow, Default };

// The JSON text: "patch", "chatCompletions", "addToFocusedWorkspace", ...
std::string_view to_text(LaunchMode v);
std::string_view to_text(RelayProtocol v);
std::string_view to_text(RelayModelInsertMode v);
std::string_view to_text(AggregateRelayStrategy v);
std::string_view to_text(RelayMode v);
std::string_view to_text(ZedOpenStrategy v);
// The protocol as log fields name it: "Responses" or "ChatCompletions".
std::string_view log_name(RelayProtocol v);

// Readers used by json::read_value; failures carry the reader's texts
// ("unknown variant `x`, expected `patch` or `relay`", ...).
Status read_json(const Json& v, LaunchMode& out);
Status read_json(const Json& v, RelayProtocol& out);
Status read_json(const Json& v, RelayModelInsertMode& out);
Status read_json(const Json& v, AggregateRelayStrategy& out);
Status read_json(const Json& v, RelayMode& out);
Status read_json(const Json& v, ZedOpenStrategy& out);

// ---- selection --------------------------------------------------------------------

struct ActiveSelection {
    enum class Kind { Relay, Official, OfficialLive, Unset };
    Kind kind = Kind::Unset;
    std::string profileId;   // Relay only
    std::string accountKey;  // Official only

    static ActiveSelection relay(std::string profile_id);
    static ActiveSelection official(std::string account_key);
    static ActiveSelection official_live();
    static ActiveSelection unset();

    bool is_relay() const { return kind == Kind::Relay; }
    bool is_unset() const { return kind == Kind::Unset; }
    // Official and OfficialLive.
    bool is_official() const { return kind == Kind::Official || kind == Kind::OfficialLive; }
    friend bool operator==(const ActiveSelection&, const ActiveSelection&) = default;
};

// {"kind": "relay", "profileId": id}, {"kind": "official", "accountKey": key},
// {"kind": "officialLive"}, {"kind": "unset"}.
Json active_selection_serialize(const ActiveSelection& s);
Result<ActiveSelection> active_selection_deserialize(const Json& v);
// Relay { profile_id: "p1" }, Official { account_key: "k" }, OfficialLive, Unset.
std::string active_selection_text(const ActiveSelection& s);
Status read_json(const Json& v, ActiveSelection& out);

// ---- relay profiles ---------------------------------------------------------------

struct RelayContextSelection {
    std::vector<std::string> mcpServers;
    std::vector<std::string> skills;
    std::vector<std::string> plugins;
    friend bool operator==(const RelayContextSelection&, const RelayContextSelection&) = default;
};

struct RelayProfile {
    std::string id;
    std::string name;
    bool enabled = true;
    std::string model;    // read, never written
    std::string baseUrl;  // read, never written
    std::string upstreamBaseUrl;
    std::string apiKey;  // read (null reads as ""), never written
    RelayProtocol protocol = RelayProtocol::Responses;
    RelayMode relayMode = RelayMode::MixedApi;
    bool officialMixApiKey = false;
    bool directMode = false;
    std::string testModel;
    std::string configContents;
    std::string authContents;
    bool useCommonConfig = true;
    RelayContextSelection contextSelection;
    bool contextSelectionInitialized = false;
    std::string contextWindow;
    std::string autoCompactLimit;
    RelayModelInsertMode modelInsertMode = RelayModelInsertMode::Patch;
    std::string modelList;
    std::string hiddenModels;
    std::string hiddenChannels;
    std::string modelWindows;
    std::string modelAutoCompact;
    std::string modelAliases;
    std::string modelProtocols;
    std::string modelLongContext;
    std::string modelWindowOverrides;
    std::string userAgent;

    // Every field compared (relay_profile_eq).
    friend bool operator==(const RelayProfile&, const RelayProfile&) = default;
};

Result<RelayContextSelection> relay_context_selection_deserialize(const Json& v);
Json relay_context_selection_serialize(const RelayContextSelection& s);
Result<RelayProfile> relay_profile_deserialize(const Json& v);
Json relay_profile_serialize(const RelayProfile& p);
// The elements of a JSON array (the caller has checked it is one).
Result<std::vector<RelayProfile>> relay_profile_list_deserialize(const Json& array);
Json relay_profile_list_serialize(const std::vector<RelayProfile>& list);
RelayProfile relay_profile_clone(const RelayProfile& p);
Status read_json(const Json& v, RelayProfile& out);
Status read_json(const Json& v, RelayContextSelection& out);

// ---- aggregates and client profiles -------------------------------------------------

struct AggregateRelayMember {
    std::string relayId;
    std::uint32_t weight = 1;
    friend bool operator==(const AggregateRelayMember&, const AggregateRelayMember&) = default;
};

struct AggregateRelayProfile {
    std::string id;
    std::string name;
    AggregateRelayStrategy strategy = AggregateRelayStrategy::Failover;
    std::vector<AggregateRelayMember> members;
    friend bool operator==(const AggregateRelayProfile&, const AggregateRelayProfile&) = default;
};

struct CodexClientProfile {
    std::string appPath;
    fs::path codexHome;
    fs::path userDataPath;
    std::uint16_t debugPort = 0;
    std::uint16_t helperPort = 0;
    ActiveSelection activeSelection;
    friend bool operator==(const CodexClientProfile&, const CodexClientProfile&) = default;
};

Result<AggregateRelayMember> aggregate_relay_member_deserialize(const Json& v);
Json aggregate_relay_member_serialize(const AggregateRelayMember& m);
Result<AggregateRelayProfile> aggregate_relay_profile_deserialize(const Json& v);
Json aggregate_relay_profile_serialize(const AggregateRelayProfile& a);
Result<CodexClientProfile> codex_client_profile_deserialize(const Json& v);
// Fails only for a path that is not valid UTF-8 ("path contains invalid UTF-8 characters").
Result<Json> codex_client_profile_serialize(const CodexClientProfile& c);
Status read_json(const Json& v, AggregateRelayMember& out);
Status read_json(const Json& v, AggregateRelayProfile& out);
Status read_json(const Json& v, CodexClientProfile& out);

// ---- the maker's relay preset --------------------------------------------------------

// HTTPS origins of the maker's relay gateway and vendor API, without a path.
inline constexpr std::string_view kVandrelDefaultRelayEndpoint = "https://gateway.vandrel.ai";
inline constexpr std::string_view kVandrelSecondRelayEndpoint = "https://gateway-2.vandrel.ai";
inline constexpr std::string_view kVandrelApiEndpoint = "https://api.vandrel.ai";
inline constexpr std::string_view kVandrelPresetName = "Vandrel API";

// A fresh list holding exactly the preset profile (id "default").
std::vector<RelayProfile> default_relay_profiles();
std::string default_active_relay_id();
// True when the profile targets the maker's relay: its name is exactly
// "Vandrel API", its configContents contains `model_provider = "vandrel"`, or
// its upstreamBaseUrl without trailing "/" is one of the maker's endpoints.
bool is_vandrel_relay_profile(const RelayProfile& p);

// ---- the settings record ---------------------------------------------------------------

struct BackendSettings {
    bool vandrelOnboardingCompleted = false;
    std::optional<std::uint64_t> vandrelApiKeyId;
    std::string vandrelApiKeyName;
    std::string vandrelApiKeyMasked;
    std::optional<std::string> vandrelCustomApiKeyId;
    std::string consoleServiceBaseUrl;
    std::string codexAppPath;
    std::vector<CodexClientProfile> codexClientProfiles;
    std::vector<std::string> codexCloneDirs;
    bool providerSyncEnabled = true;
    std::vector<std::string> providerSyncSavedProviders;
    std::vector<std::string> providerSyncManualProviders;
    std::string providerSyncLastSelectedProvider;
    bool relayProfilesEnabled = true;
    ActiveSelection activeSelection;
    bool enhancementsEnabled = true;
    bool computerUseGuardEnabled = false;
    bool codexAppPluginAutoExpand = true;
    bool codexAppComposerMonitor = true;
    bool codexAppSessionDelete = true;
    bool codexAppMarkdownExport = true;
    bool codexAppPasteFix = false;
    bool codexAppForceChineseLocale = false;
    bool codexAppFastStartup = false;
    bool codexAppProjectMove = true;
    bool codexAppThreadIdBadge = false;
    bool codexAppConversationView = false;
    bool codexAppThreadScrollRestore = true;
    bool codexAppZedRemoteOpen = true;
    ZedOpenStrategy zedRemoteOpenStrategy = ZedOpenStrategy::AddToFocusedWorkspace;
    bool zedRemoteProjectRegistryEnabled = true;
    bool zedRemoteSyncToZedSettings = false;
    bool codexAppUpstreamWorktreeCreate = true;
    bool codexAppNativeMenuPlacement = true;     // missing-key default true, record default false
    bool codexAppNativeMenuLocalization = true;  // missing-key default true, record default false
    bool codexAppServiceTierControls = false;
    bool codexAppPetRealMouseLook = false;
    bool codexGoalsEnabled = false;
    LaunchMode launchMode = LaunchMode::Patch;
    std::string relayBaseUrl;
    std::string relayApiKey;
    std::vector<RelayProfile> relayProfiles = default_relay_profiles();
    std::string relayCommonConfigContents;
    std::string relayContextConfigContents;
    std::string activeRelayId = default_active_relay_id();
    std::vector<AggregateRelayProfile> aggregateRelayProfiles;
    std::string activeAggregateRelayId;

    friend bool operator==(const BackendSettings&, const BackendSettings&) = default;
};

// The record default, used when there is no usable document: every key at its
// missing-key default except the two native-menu switches, which are false.
BackendSettings settings_default();
// The 47 keys of the record, in position order.
const std::vector<std::string_view>& backend_settings_keys_for_tests();
// Reads the record from a JSON object (missing keys take their missing-key
// defaults, unlisted members are ignored, the first bad value fails all).
Result<BackendSettings> backend_settings_deserialize(const Json& object);
// A JSON object with the 47 keys in position order. Fails only for a client
// profile path that is not valid UTF-8.
Result<Json> backend_settings_serialize(const BackendSettings& s);
BackendSettings backend_settings_clone(const BackendSettings& s);

// ---- load, migration, normalisation and save ------------------------------------------

inline constexpr std::string_view kProviderSyncMarkerKey = "providerSyncDefaultVersion";
inline constexpr std::uint64_t kProviderSyncMarkerVersion = 1;
// "（需本地代理）": appended to model aliases by older versions.
inline constexpr std::string_view kLocalProxySuffix = "\xEF\xBC\x88\xE9\x9C\x80\xE6\x9C\xAC\xE5\x9C\xB0\xE4\xBB\xA3\xE7\x90\x86\xEF\xBC\x89";

// What the user is told while the defaults stand in for an unreadable file:
// "设置文件 <path> 无法读取，暂用默认设置：<cause>".
std::string settings_unreadable_message(const fs::path& path, std::string_view cause);
// The raw document (key order and unknown keys kept) after the migration; the
// serialised defaults with the marker when there is no usable document.
Result<Json> settings_load_document_for_tests(const fs::path& path);
// Remembers that a model of a relay profile answered in the given protocol;
// true when the file changed.
Result<bool> settings_store_model_protocol(const fs::path& path, std::string_view profile_id,
                                           std::string_view model_id, RelayProtocol protocol);
void settings_migrate_provider_sync(Json& document);
void settings_strip_local_proxy_suffix(BackendSettings& s);
Result<Json> settings_to_json_map(const BackendSettings& s);
void relay_profiles_move_vandrel_first(std::vector<RelayProfile>& list);

// ---- active selection and relay-profile resolution --------------------------------------

ActiveSelection settings_effective_selection(const BackendSettings& s);
bool settings_selection_is_official(const BackendSettings& s);
void settings_set_active_selection(BackendSettings& s, const ActiveSelection& selection);
bool settings_fill_legacy_selection(BackendSettings& s);
RelayProfile settings_active_relay_profile(const BackendSettings& s);
std::optional<AggregateRelayProfile> settings_active_aggregate_profile(const BackendSettings& s);
bool settings_needs_onboarding(const BackendSettings& s, const std::optional<ActiveSelection>& client_selection);
void settings_select_vandrel_preset(BackendSettings& s);
bool settings_active_relay_is_vandrel(const BackendSettings& s);
RelayProfile relay_profile_placeholder();
bool relay_profile_eq(const RelayProfile& a, const RelayProfile& b);

}  // namespace vv::settings
