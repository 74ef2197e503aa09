#include "catalog/refresh.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "catalog/documents.h"
#include "catalog/relay_services.h"
#include "channels/options.h"
#include "common/text.h"
#include "relay/model_catalog_files.h"
#include "service/api_transport.h"
#include "support/app_paths.h"
#include "settings/codex_home_dir.h"
#include "settings/relay_api_key.h"
#include "support/event_log.h"
#include "support/paths.h"

namespace vv::catalog {

namespace {

using Clock = std::chrono::steady_clock;
using settings::BackendSettings;
using settings::RelayProfile;

// ---- fingerprint (FNV-1a, 64 bits) ------------------------------------------

struct Digest {
    std::uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) {
            h ^= p[i];
            h *= 0x100000001b3ull;
        }
    }
    void text(std::string_view s) {
        bytes(s.data(), s.size());
        const unsigned char sep = 0xFF;
        bytes(&sep, 1);
    }
    void number(std::uint64_t v) { bytes(&v, sizeof v); }
};

void file_facts(Digest& d, const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    d.number(ec ? 0 : size);
    std::error_code tec;
    const auto time = fs::last_write_time(path, tec);
    const bool known = !ec && !tec;
    d.number(known ? 1 : 0);
    if (known) d.number(static_cast<std::uint64_t>(time.time_since_epoch().count()));
}

Json superseded() {
    Json d = Json::object();
    d["status"] = "superseded";
    return d;
}

Json failed(std::string_view message) {
    Json d = Json::object();
    d["status"] = "failed";
    d["message"] = message;
    return d;
}

void sync_or_log(const RefreshServices& services, const fs::path& codex_home, const BackendSettings& settings) {
    if (!services.sync_model_catalog) return;
    if (auto st = services.sync_model_catalog(codex_home, settings); !st) {
        Json fields = Json::object();
        fields["error"] = st.error().message();
        (void)support::log_event("model_catalog.refresh_model_sources_sync_failed", fields);
    }
}

bool vendor_road(const std::optional<BackendSettings>& settings) {
    if (!settings) return false;
    if (settings::settings_effective_selection(*settings).is_official()) return false;
    if (!settings::is_vandrel_relay_profile(settings::settings_active_relay_profile(*settings))) return false;
    return settings->vandrelOnboardingCompleted;
}

async::Task<Json> vendor_refresh(ModelCatalogContext ctx, bool force_refresh, bool allow_snapshot,
                                 std::shared_ptr<const RefreshServices> services) {
    const BackendSettings& given = *ctx.settings;
    const RelayProfile active = settings::settings_active_relay_profile(given);
    ChannelCatalogLoad load;
    if (services->channel_catalog_load) {
        ChannelCatalogRequest request;
        request.target_app_path = ctx.target_app_path;
        request.codex_home = ctx.codex_home;
        request.settings = given;
        request.force_refresh = force_refresh;
        request.allow_snapshot = allow_snapshot;
        auto op = services->channel_catalog_load(std::move(request));
        load = co_await std::move(op);
    } else {
        load.error = "渠道目录服务未接入";
    }
    if (load.outcome == ChannelCatalogLoad::Outcome::ScopeChanged ||
        load.outcome == ChannelCatalogLoad::Outcome::Superseded)
        co_return superseded();
    if (load.outcome == ChannelCatalogLoad::Outcome::Failed) {
        Json empty = Json::object();
        empty["items"] = Json::array();
        Json doc = model_catalog_merge_channel_catalog(ctx.codex_home, given, active, std::move(empty));
        doc["status"] = "failed";
        doc["refresh_status"] = "failed";
        doc["message"] = load.error;
        co_return doc;
    }

    BackendSettings current = settings::backend_settings_clone(given);
    if (auto reloaded = ctx.store->load(ctx.settings_path))
        current = model_catalog_settings_for_app(std::move(*reloaded), ctx.target_app_path, given);
    RelayProfile profile = settings::settings_active_relay_profile(current);
    // A first load chooses the online key and stores its id: a key id that
    // appeared where there was none is that load's own choice, not a switch
    // (the load itself refuses an answer whose key changed while it fetched).
    const bool same_key = current.vandrelApiKeyId == given.vandrelApiKeyId ||
                          (!given.vandrelApiKeyId && !given.vandrelCustomApiKeyId && !current.vandrelCustomApiKeyId);
    const bool same_scope = current.activeRelayId == given.activeRelayId && same_key &&
                            current.vandrelCustomApiKeyId == given.vandrelCustomApiKeyId &&
                            profile.upstreamBaseUrl == active.upstreamBaseUrl &&
                            settings::is_vandrel_relay_profile(profile) &&
                            !settings::settings_selection_is_official(current);
    if (!same_scope) co_return superseded();

    if (services->relay_api_key) {
        auto key = services->relay_api_key(profile, current, ctx.codex_home / "auth.json");
        if (!key) co_return failed(key.error().message());
        profile.apiKey = std::move(*key);
    }
    channels::channel_catalog_models_text(profile, load.catalog);
    Json doc = model_catalog_merge_channel_catalog(ctx.codex_home, current, profile, load.catalog);
    if (load.from_snapshot) {
        // A saved catalogue is shown as what it is while the live one loads.
        doc["refresh_status"] = "stale";
        doc["refresh_message"] = kStaleCatalogMessage;
    }

    for (auto& p : current.relayProfiles) {
        if (p.id != active.id) continue;
        p.modelLongContext = profile.modelLongContext;
        p.modelWindows = profile.modelWindows;
        p.contextWindow.clear();
        std::vector<std::string> names;
        if (auto v = doc.find("vandrel_models"); v != doc.end() && v->is_array())
            for (const auto& m : *v)
                if (m.is_string()) names.push_back(m.get<std::string>());
        std::string list;
        for (std::size_t i = 0; i < names.size(); ++i) list += (i ? "\n" : "") + names[i];
        if (std::find(names.begin(), names.end(), p.model) == names.end()) p.model.clear();
        p.modelList = std::move(list);
        break;
    }
    sync_or_log(*services, ctx.codex_home, current);
    co_return doc;
}

}  // namespace

std::uint64_t model_catalog_cache_key(const fs::path& codex_home, const fs::path& settings_path,
                                      const std::optional<RelayProfile>& profile,
                                      const std::optional<BackendSettings>& settings) {
    Digest d;
    // Component by component: doubled separators, "." and a final separator do not count.
    for (const auto& part : codex_home.lexically_normal()) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        d.text(text);
    }
    file_facts(d, settings_path);
    file_facts(d, codex_home / "config.toml");
    file_facts(d, codex_home / "auth.json");
    if (profile) {
        for (const std::string* f : {&profile->id, &profile->model, &profile->baseUrl, &profile->upstreamBaseUrl,
                                     &profile->modelList, &profile->modelWindows, &profile->modelAutoCompact,
                                     &profile->modelWindowOverrides, &profile->contextWindow, &profile->hiddenModels,
                                     &profile->hiddenChannels, &profile->modelAliases})
            d.text(*f);
    }
    if (settings) {
        d.text(settings::active_selection_text(settings::settings_effective_selection(*settings)));
        for (const auto& p : settings->relayProfiles) {
            d.text(p.id);
            d.text(p.enabled ? "true" : "false");
            for (const std::string* f : {&p.modelList, &p.contextWindow, &p.hiddenModels, &p.hiddenChannels, &p.modelAliases})
                d.text(*f);
        }
    }
    return d.h;
}

std::optional<Json> ModelCatalogCache::get(std::uint64_t key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!document_ || key_ != key) return std::nullopt;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - stored_at_).count() >= 60) return std::nullopt;
    return *document_;
}

void ModelCatalogCache::put(std::uint64_t key, Json document, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    document_ = std::move(document);
    stored_at_ = now;
    key_ = key;
}

BackendSettings model_catalog_settings_for_app(BackendSettings reloaded, const std::optional<std::string>& target,
                                               const BackendSettings& fallback) {
    if (!target) return reloaded;
    for (const auto& c : reloaded.codexClientProfiles) {
        if (!support::app_paths_same_app(c.appPath, *target)) continue;
        const settings::ActiveSelection selection = c.activeSelection;
        settings::settings_set_active_selection(reloaded, selection);
        return reloaded;
    }
    return settings::backend_settings_clone(fallback);
}

RefreshServices RefreshServices::standard(std::shared_ptr<service::ApiClients> api_clients) {
    RefreshServices s;
    s.api_clients = std::move(api_clients);
    s.sync_model_catalog = [rules = model_catalog_relay_services()](const fs::path& home,
                                                                    const BackendSettings& settings) {
        return relay::relay_config_sync_active_model_catalog(*rules, home, settings);
    };
    s.relay_api_key = [](const RelayProfile& p, const BackendSettings& settings, const fs::path& auth_json) -> Result<std::string> {
        auto creds = support::credentials_file_path();
        if (!creds) return std::unexpected(creds.error());
        return settings::relay_profile_api_key(p, settings, *creds, auth_json);
    };
    s.direct_client = [] { return service::api_transport_direct_client(kProbeUserAgent); };
    s.environment = [] { return EnvironmentSnapshot::process(); };
    s.now = [] { return Clock::now(); };
    return s;
}

async::Task<Json> refresh_model_sources(ModelCatalogContext ctx, bool force_refresh, bool allow_snapshot,
                                        std::shared_ptr<const RefreshServices> services) {
    if (vendor_road(ctx.settings)) {
        auto op = vendor_refresh(std::move(ctx), force_refresh, allow_snapshot, services);
        co_return co_await std::move(op);
    }
    const auto now = [&] { return services->now ? services->now() : Clock::now(); };
    std::optional<RelayProfile> profile;
    if (ctx.settings) profile = settings::settings_active_relay_profile(*ctx.settings);
    const std::uint64_t key = model_catalog_cache_key(ctx.codex_home, ctx.settings_path, profile, ctx.settings);
    if (force_refresh) {
        if (ctx.settings) sync_or_log(*services, ctx.codex_home, *ctx.settings);
    } else if (auto hit = ctx.kept->get(key, now())) {
        co_return std::move(*hit);
    }

    const bool official = ctx.settings && settings::settings_effective_selection(*ctx.settings).is_official();
    if (!official && profile) {
        Json own = relay_profile_model_list_document(ctx.codex_home, *profile);
        if (auto models = own.find("models"); models != own.end() && models->is_array() && !models->empty()) {
            own["refresh_status"] = "profile";
            own["refresh_source"] = "relay_profile_model_list";
            own["refresh_message"] = kProfileListMessage;
            Json doc = model_catalog_refresh_result(std::move(own), ctx.codex_home, ctx.settings, profile);
            ctx.kept->put(key, doc, now());
            co_return doc;
        }
    }

    EnvironmentSnapshot env = services->environment ? services->environment() : EnvironmentSnapshot::process();
    auto client = services->direct_client ? services->direct_client() : service::api_transport_direct_client(kProbeUserAgent);
    if (!client) {
        co_return model_catalog_refresh_result(probe_failure_document(ctx.codex_home, client.error().message()),
                                               ctx.codex_home, ctx.settings, profile);
    }
    auto op = model_catalog_profile_probe(ctx.codex_home, std::move(env), std::move(*client), services->api_clients,
                                          services->probe_limits);
    ProbeResult probe = co_await std::move(op);
    Json doc = model_catalog_refresh_result(std::move(probe.document), ctx.codex_home, ctx.settings, profile);
    // A failure that may pass is answered but not kept: the next opening of
    // the picker asks again.
    if (!probe.transient_failure) ctx.kept->put(key, doc, now());
    co_return doc;
}

}  // namespace vv::catalog
