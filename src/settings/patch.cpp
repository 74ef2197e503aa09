// The partial settings change sent by the Codex page. The stored document is
// edited as JSON (unknown keys and key order survive); every value that could
// make the document unreadable is checked with the reader that loading uses,
// and a patch that would leave a document the system cannot load is refused
// before anything is written.
#include <map>

#include <fmt/format.h>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "toml/config_text.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "settings/store_internal.h"
#include "support/event_log.h"
#include "toml/document.h"

namespace vv::settings {

namespace {

enum class Accept { String, Boolean, Selection, ZedStrategy, LaunchMode, RelayProfiles, Aggregates };

struct PatchKey {
    std::string_view key;
    Accept accept;
};

// The patchable keys, in the order the patch treats them.
constexpr PatchKey kPatchKeys[] = {
    {"codexAppPath", Accept::String},
    {"consoleServiceBaseUrl", Accept::String},
    {"providerSyncEnabled", Accept::Boolean},
    {"relayProfilesEnabled", Accept::Boolean},
    {"activeSelection", Accept::Selection},
    {"enhancementsEnabled", Accept::Boolean},
    {"computerUseGuardEnabled", Accept::Boolean},
    {"codexAppPluginAutoExpand", Accept::Boolean},
    {"codexAppComposerMonitor", Accept::Boolean},
    {"codexAppSessionDelete", Accept::Boolean},
    {"codexAppMarkdownExport", Accept::Boolean},
    {"codexAppPasteFix", Accept::Boolean},
    {"codexAppForceChineseLocale", Accept::Boolean},
    {"codexAppFastStartup", Accept::Boolean},
    {"codexAppProjectMove", Accept::Boolean},
    {"codexAppThreadIdBadge", Accept::Boolean},
    {"codexAppConversationView", Accept::Boolean},
    {"codexAppThreadScrollRestore", Accept::Boolean},
    {"codexAppZedRemoteOpen", Accept::Boolean},
    {"zedRemoteOpenStrategy", Accept::ZedStrategy},
    {"zedRemoteProjectRegistryEnabled", Accept::Boolean},
    {"zedRemoteSyncToZedSettings", Accept::Boolean},
    {"codexAppUpstreamWorktreeCreate", Accept::Boolean},
    {"codexAppNativeMenuPlacement", Accept::Boolean},
    {"codexAppNativeMenuLocalization", Accept::Boolean},
    {"codexAppServiceTierControls", Accept::Boolean},
    {"codexAppPetRealMouseLook", Accept::Boolean},
    {"codexGoalsEnabled", Accept::Boolean},
    {"launchMode", Accept::LaunchMode},
    {"relayBaseUrl", Accept::String},
    {"relayApiKey", Accept::String},
    {"relayProfiles", Accept::RelayProfiles},
    {"relayCommonConfigContents", Accept::String},
    {"relayContextConfigContents", Accept::String},
    {"activeRelayId", Accept::String},
    {"aggregateRelayProfiles", Accept::Aggregates},
    {"activeAggregateRelayId", Accept::String},
};

constexpr std::string_view kDefaultProviderId = "vandrel-vivaze-relay";

Error refused(std::string_view key, Error cause) {
    (void)support::log_event("settings.patch_refused",
                             Json{{"key", std::string(key)}, {"error", cause.message()}});
    // The page shows the outermost message only: the cause belongs in it.
    return Error(fmt::format("设置未保存：{} 的值无效：{}", key, cause.chain_text("：")));
}

// Writes the token into model_providers.<provider>.experimental_bearer_token
// of a configuration text, keeping its layout; a missing level is made as an
// inline table.
Result<std::string> complete_bearer_token(const RelayProfile& p, const std::string& token) {
    std::string_view rest = toml::strip_boms(p.configContents);
    toml::Document doc;
    if (!text::is_blank(rest)) {
        auto parsed = toml::parse(rest);
        if (parsed) doc = std::move(*parsed);  // a text that does not parse counts as empty
    }
    std::string provider(kDefaultProviderId);
    if (auto named = doc.get_string({"model_provider"})) {
        std::string_view t = text::trim(*named);
        if (!t.empty()) provider = std::string(t);
    }
    if (auto st = doc.set({"model_provider"}, toml::Value::string(provider)); !st)
        return fail(st.error().context(fmt::format("中转「{}」的配置无法写入 model_provider", p.id)));
    if (auto st = doc.set({"model_providers", provider, "experimental_bearer_token"}, toml::Value::string(token),
                          toml::NewTables::Inline);
        !st)
        return fail(st.error().context(
            fmt::format("中转「{}」的配置中 model_providers.{} 不是表，无法写入密钥", p.id, provider)));
    std::string out = doc.print();
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

// The bearer tokens the stored official-mix profiles already carry, by id.
std::map<std::string, std::string> stored_token_index(const Json& doc) {
    std::map<std::string, std::string> index;
    auto it = doc.find("relayProfiles");
    if (it == doc.end() || !it->is_array()) return index;
    for (const Json& element : *it) {
        auto p = relay_profile_deserialize(element);
        if (!p || p->relayMode != RelayMode::Official || !p->officialMixApiKey) continue;
        if (auto token = toml::text_bearer_token(p->configContents)) index[p->id] = *token;
    }
    return index;
}

// The page's profiles, with the keys it sent moved into their configuration
// texts (the written form has no apiKey).
Result<Json> patch_relay_profiles(const Json& value, const Json& stored_doc) {
    auto list = relay_profile_list_deserialize(value);
    if (!list) return std::unexpected(std::move(list.error()));
    const auto index = stored_token_index(stored_doc);
    for (RelayProfile& p : *list) {
        if (p.relayMode != RelayMode::Official || !p.officialMixApiKey) continue;
        // A token the page sent in the text stays.
        if (toml::text_bearer_token(p.configContents)) continue;
        std::string token = text::trimmed(p.apiKey);
        if (token.empty()) {
            auto found = index.find(p.id);
            if (found == index.end()) continue;
            token = found->second;
        }
        auto completed = complete_bearer_token(p, token);
        if (!completed) return std::unexpected(std::move(completed.error()));
        p.configContents = std::move(*completed);
    }
    return relay_profile_list_serialize(*list);
}

}  // namespace

Result<BackendSettings> Store::apply_patch(const fs::path& path, Json patch) const {
    return apply_patch_with(path, std::move(patch), nullptr);
}

Result<BackendSettings> Store::apply_patch_with(const fs::path& path, Json patch,
                                                const std::function<Status(Json& document)>& edit) const {
    if (!patch.is_object() && !edit) return load(path);
    if (!patch.is_object()) patch = Json::object();
    auto lock = lock_settings_writers(path);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto read = read_document_for_edit(path);
    if (!read) return std::unexpected(std::move(read.error()));
    Json& doc = read->document;
    const Json stored_doc = doc;

    for (const PatchKey& k : kPatchKeys) {
        auto it = patch.find(k.key);
        if (it == patch.end()) continue;
        Json& v = *it;
        switch (k.accept) {
            case Accept::String:
                if (!v.is_string()) continue;
                break;
            case Accept::Boolean:
                if (!v.is_boolean()) continue;
                break;
            case Accept::Selection:
                // Stored as sent, once the reader accepts it.
                if (auto r = active_selection_deserialize(v); !r) return std::unexpected(refused(k.key, r.error()));
                break;
            case Accept::ZedStrategy: {
                ZedOpenStrategy z{};
                if (!read_json(v, z)) continue;
                break;
            }
            case Accept::LaunchMode:
                if (!v.is_string() || (v != "patch" && v != "relay")) continue;
                break;
            case Accept::RelayProfiles: {
                if (!v.is_array()) continue;
                auto profiles = patch_relay_profiles(v, stored_doc);
                if (!profiles) return std::unexpected(refused(k.key, profiles.error()));
                doc[std::string(k.key)] = std::move(*profiles);
                continue;
            }
            case Accept::Aggregates: {
                if (!v.is_array()) continue;
                std::vector<AggregateRelayProfile> check;
                if (auto st = json::read_value(v, check); !st) return std::unexpected(refused(k.key, st.error()));
                break;
            }
        }
        doc[std::string(k.key)] = v;
    }
    if (edit)
        if (auto st = edit(doc); !st) return std::unexpected(std::move(st.error()));

    auto record = backend_settings_deserialize(doc);
    if (!record) {
        (void)support::log_event("settings.patch_refused", Json{{"error", record.error().message()}});
        return fail(std::move(record.error()).context("设置未保存：修改后的设置无法读取"));
    }
    BackendSettings normalized = normalize(std::move(*record));
    doc["relayCommonConfigContents"] = normalized.relayCommonConfigContents;
    doc["relayContextConfigContents"] = normalized.relayContextConfigContents;
    auto text = json::to_pretty(doc);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto st = write_edited_document(path, *read, *text); !st) return std::unexpected(std::move(st.error()));
    return normalized;
}

}  // namespace vv::settings
