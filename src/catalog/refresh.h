#pragma once
// The model catalogue the page's model picker shows, built by one operation,
// refresh_model_sources: on the vendor relay from the vendor's channel
// catalogue, otherwise from the active relay profile's own model list or from
// a probe of the upstream that Codex's config.toml names. Every outcome is a
// document; results of the general road are kept for 60 seconds in the slot
// the refresh is handed (one per catalogue port), and the active relay's Codex
// model-catalogue file is kept in step with the models found.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/task.h"
#include "catalog/codex_config.h"
#include "catalog/probe.h"
#include "common/error.h"
#include "settings/settings.h"
#include "settings/store.h"

namespace vv::catalog {

// The last document of the general road, with the key of what it was built
// from; a lookup with another key, or 60 seconds or more after it was stored,
// finds nothing.
class ModelCatalogCache {
public:
    ModelCatalogCache() = default;
    ModelCatalogCache(const ModelCatalogCache&) = delete;
    ModelCatalogCache& operator=(const ModelCatalogCache&) = delete;

    std::optional<Json> get(std::uint64_t key, std::chrono::steady_clock::time_point now);
    void put(std::uint64_t key, Json document, std::chrono::steady_clock::time_point now);

private:
    std::mutex mutex_;
    std::optional<Json> document_;
    std::chrono::steady_clock::time_point stored_at_;
    std::uint64_t key_ = 0;
};

struct ModelCatalogContext {
    // `store`: what the settings are read again through after a fetch;
    // `kept`: the slot the general road's document is kept in.
    ModelCatalogContext(std::shared_ptr<const settings::Store> store, std::shared_ptr<ModelCatalogCache> kept)
        : store(std::move(store)), kept(std::move(kept)) {}
    std::shared_ptr<const settings::Store> store;
    std::shared_ptr<ModelCatalogCache> kept;
    std::optional<settings::BackendSettings> settings;
    fs::path codex_home;
    fs::path settings_path;
    std::optional<std::string> target_app_path;
};

// What the channel picker's catalogue load answers (it owns the catalogue's
// memory entry, disk snapshot and scope checks).
struct ChannelCatalogRequest {
    std::optional<std::string> target_app_path;
    fs::path codex_home;
    settings::BackendSettings settings;
    bool force_refresh = false;
    bool allow_snapshot = false;
    ChannelCatalogRequest() {}
};

struct ChannelCatalogLoad {
    enum class Outcome { Loaded, ScopeChanged, Superseded, Failed };
    Outcome outcome = Outcome::Failed;
    Json catalog;        // Loaded: the catalogue (items, catalog_version, generated_at, ...)
    std::string error;   // Failed: the text the user sees
    bool from_snapshot = false;  // Loaded from the saved snapshot, not from the gateway just now
    ChannelCatalogLoad() {}
};

using ChannelCatalogLoader = std::function<async::Task<ChannelCatalogLoad>(ChannelCatalogRequest)>;

// The services a refresh calls; tests replace single members.
struct RefreshServices {
    ChannelCatalogLoader channel_catalog_load;
    std::function<Status(const fs::path& codex_home, const settings::BackendSettings&)> sync_model_catalog;
    std::function<Result<std::string>(const settings::RelayProfile&, const settings::BackendSettings&,
                                      const fs::path& auth_json)>
        relay_api_key;
    std::function<Result<http::Client>()> direct_client;
    // The API route clients the probe asks the vendor's hosts through.
    std::shared_ptr<service::ApiClients> api_clients;
    std::function<EnvironmentSnapshot()> environment;
    std::function<std::chrono::steady_clock::time_point()> now;
    ProbeLimits probe_limits;

    // The system's own services over `api_clients`, except the channel
    // catalogue load: it lives above this area, so the composition root
    // supplies it.
    static RefreshServices standard(std::shared_ptr<service::ApiClients> api_clients);
};

inline constexpr std::string_view kStaleCatalogMessage = "显示的是上次保存的 Vandrel 模型目录，正在后台更新";

// `services` is required.
async::Task<Json> refresh_model_sources(ModelCatalogContext context, bool force_refresh, bool allow_snapshot,
                                        std::shared_ptr<const RefreshServices> services);

// ---- the result cache ---------------------------------------------------------

std::uint64_t model_catalog_cache_key(const fs::path& codex_home, const fs::path& settings_path,
                                      const std::optional<settings::RelayProfile>& profile,
                                      const std::optional<settings::BackendSettings>& settings);

// The settings to use after a reload: with a target app, its client
// profile's selection applied; a copy of `fallback` when no profile matches.
settings::BackendSettings model_catalog_settings_for_app(settings::BackendSettings reloaded,
                                                         const std::optional<std::string>& target_app_path,
                                                         const settings::BackendSettings& fallback);

}  // namespace vv::catalog
