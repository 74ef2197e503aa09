#pragma once
// The one producer of the vendor gateway's channel catalogue for the current
// account, key, relay and Codex home. In this order of preference it answers:
//   1. the catalogue this process fetched for the same scope less than 5 s ago;
//   2. when the caller allows it, the disk snapshot of the same scope, while
//      one background refresh brings memory, snapshot and model list up to date;
//   3. a live fetch (key choice, credential check, gateway), bounded by 30 s.
// Loads that need a live fetch of a scope already being fetched wait for that
// fetch instead of starting their own. A newer live fetch supersedes an older
// one, and an answer whose scope changed while it was fetched is refused, so
// that no catalogue of a left account or key is ever stored or served.
//
// The load refuses to run unless the active relay profile is the vendor's
// relay: the vendor's key goes to the vendor's gateway only.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "async/task.h"
#include "channels/key_choice.h"
#include "common/error.h"
#include "common/json.h"
#include "service/api_transport.h"
#include "settings/settings.h"
#include "settings/store.h"

namespace vv::channels {

inline constexpr const char* kScopeChangedText = "账户、Key 或供应商已切换，请重新获取目录";
inline constexpr const char* kSupersededText = "已有更新的模型目录请求，请稍后重试";
inline constexpr const char* kLiveTimeoutText = "模型目录刷新超时，请点击刷新重试";
inline constexpr const char* kLoginNeeded = "请登录 Vandrel 后获取渠道目录";

// The two refusals that callers tell apart by kind (the model catalogue
// reports both as "superseded"); every other failure is `Failed`.
enum class CatalogErrorKind { Failed, ScopeChanged, RequestSuperseded };

struct CatalogError {
    CatalogErrorKind kind = CatalogErrorKind::Failed;
    Error error;

    static CatalogError failed(Error e) { return {CatalogErrorKind::Failed, std::move(e)}; }
    static CatalogError scope_changed() { return {CatalogErrorKind::ScopeChanged, Error(kScopeChangedText)}; }
    static CatalogError superseded() { return {CatalogErrorKind::RequestSuperseded, Error(kSupersededText)}; }
};

template <class T>
using CatalogResult = std::expected<T, CatalogError>;

struct CatalogLoadRequest {
    // Not an aggregate: GCC 12 destroys an aggregate-initialised temporary
    // passed to a coroutine inside co_await twice.
    CatalogLoadRequest() = default;
    // Already resolved for the calling client; the load works on a copy.
    settings::BackendSettings settings;
    std::filesystem::path codex_home;
    // The app path of the client profile whose selection `settings` carries;
    // the settings are re-read the same way after the fetch.
    std::optional<std::string> target_app_path;
    // Skip memory and snapshot; ask the gateway for a refreshed catalogue.
    bool force = false;
    bool allow_snapshot = false;
    // A model request: when a newer load of the same scope (a forced
    // refresh) overtakes the fetch it waits for, it waits for that one too,
    // within the live limit, instead of ending "superseded" (an answer for
    // the page, which asks again).
    bool follow_newer = false;
};

class ChannelCatalog;

// The model-source refresh run by the background refresh after the catalogue
// itself was reloaded; its answer's `status` is logged. It is handed the
// catalogue it refreshes, so the hook the catalogue holds needs no handle of
// its own on it (one would keep the catalogue alive through itself).
using ModelSourcesRefresh = std::function<async::Task<Result<Json>>(
    ChannelCatalog catalog, settings::BackendSettings settings, std::filesystem::path codex_home,
    std::optional<std::string> target_app_path)>;

struct ChannelCatalogOptions {
    ChannelCatalogOptions() = default;
    std::chrono::steady_clock::duration memory_reuse = std::chrono::seconds(5);
    std::chrono::steady_clock::duration live_limit = std::chrono::seconds(30);
    std::chrono::steady_clock::duration bootstrap_limit = kBootstrapLimit;
    // Monotonic clock; empty means std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// A handle on one catalogue state (memory entry, generation, the fetch in
// flight, the background-refresh flag); copies share it.
class ChannelCatalog {
public:
    // `store`: what the settings are read and the chosen key saved through;
    // `api_clients`: the API route clients the gateway is asked through.
    ChannelCatalog(std::shared_ptr<const settings::Store> store, std::shared_ptr<service::ApiClients> api_clients,
                   ChannelCatalogOptions options = {});

    async::Task<CatalogResult<Json>> load(CatalogLoadRequest request);
    // The same catalogue without a copy of its own, for callers that only read it.
    async::Task<CatalogResult<std::shared_ptr<const Json>>> load_shared(CatalogLoadRequest request);

    void set_model_sources_refresh(ModelSourcesRefresh refresh);
    bool background_refresh_running() const;

    struct State;

private:
    explicit ChannelCatalog(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool spawn_background_refresh(settings::BackendSettings settings, std::filesystem::path codex_home,
                                  std::optional<std::string> target);
    std::shared_ptr<State> state_;
};

}  // namespace vv::channels
