#include "app/wire_catalog.h"

#include "catalog/refresh.h"
#include "channels/catalog_load.h"
#include "support/paths.h"

namespace vv::app {

namespace {

using catalog::ChannelCatalogLoad;
using catalog::ChannelCatalogRequest;

// The channel picker's catalogue load (memory entry, snapshot, live fetch)
// in the catalogue's terms.
Task<ChannelCatalogLoad> picker_channel_catalog(channels::ChannelCatalog catalog, ChannelCatalogRequest request) {
    channels::CatalogLoadRequest load;
    load.settings = std::move(request.settings);
    load.codex_home = std::move(request.codex_home);
    load.target_app_path = std::move(request.target_app_path);
    load.force = request.force_refresh;
    load.allow_snapshot = request.allow_snapshot;
    const bool snapshot_possible = load.allow_snapshot && !load.force;
    auto op = catalog.load(std::move(load));
    auto loaded = co_await std::move(op);
    ChannelCatalogLoad out;
    if (!loaded) {
        switch (loaded.error().kind) {
            case channels::CatalogErrorKind::ScopeChanged: out.outcome = ChannelCatalogLoad::Outcome::ScopeChanged; break;
            case channels::CatalogErrorKind::RequestSuperseded: out.outcome = ChannelCatalogLoad::Outcome::Superseded; break;
            case channels::CatalogErrorKind::Failed: out.outcome = ChannelCatalogLoad::Outcome::Failed; break;
        }
        out.error = loaded.error().error.message();
        co_return out;
    }
    out.outcome = ChannelCatalogLoad::Outcome::Loaded;
    out.catalog = std::move(*loaded);
    // The load starts its background refresh exactly when it answers the
    // saved snapshot; while that refresh runs, the answer is the saved one.
    out.from_snapshot = snapshot_possible && catalog.background_refresh_running();
    co_return out;
}

std::shared_ptr<const catalog::RefreshServices> refresh_services(channels::ChannelCatalog picker,
                                                                 std::shared_ptr<service::ApiClients> api_clients) {
    auto services = catalog::RefreshServices::standard(std::move(api_clients));
    services.channel_catalog_load = [picker](ChannelCatalogRequest request) {
        return picker_channel_catalog(picker, std::move(request));
    };
    return std::make_shared<const catalog::RefreshServices>(std::move(services));
}

class AppCatalogPort : public CatalogPort {
public:
    AppCatalogPort(std::shared_ptr<const catalog::RefreshServices> services, CatalogState state)
        : services_(std::move(services)), state_(std::move(state)) {}

    Task<Result<Json>> refresh_model_sources(CatalogContext context, bool force_refresh,
                                             bool disk_snapshot_allowed) override {
        catalog::ModelCatalogContext ctx(state_.settings_store, state_.kept);
        ctx.settings = std::move(context.settings);
        ctx.codex_home = std::move(context.codex_home);
        ctx.settings_path = std::move(context.settings_path);
        ctx.target_app_path = std::move(context.profile_app_path);
        auto op = catalog::refresh_model_sources(std::move(ctx), force_refresh, disk_snapshot_allowed, services_);
        Json doc = co_await std::move(op);
        co_return doc;
    }

private:
    std::shared_ptr<const catalog::RefreshServices> services_;
    CatalogState state_;
};

// The model-source refresh the channel picker's background refresh runs.
Task<Result<Json>> refresh_after_snapshot(CatalogState state, channels::ChannelCatalog refreshed,
                                          settings::BackendSettings settings, fs::path codex_home,
                                          std::optional<std::string> target) {
    auto services = refresh_services(std::move(refreshed), state.api_clients);
    catalog::ModelCatalogContext ctx(state.settings_store, state.kept);
    ctx.settings = std::move(settings);
    ctx.codex_home = std::move(codex_home);
    if (auto path = support::settings_file_path()) ctx.settings_path = *path;
    ctx.target_app_path = std::move(target);
    auto op = catalog::refresh_model_sources(std::move(ctx), false, false, services);
    Json doc = co_await std::move(op);
    co_return doc;
}

}  // namespace

std::shared_ptr<CatalogPort> make_catalog_port(channels::ChannelCatalog picker, CatalogState state) {
    auto services = refresh_services(std::move(picker), state.api_clients);
    return std::make_shared<AppCatalogPort>(std::move(services), std::move(state));
}

void connect_model_sources_refresh(channels::ChannelCatalog picker, CatalogState state) {
    // After the channel picker answered its snapshot, its background refresh
    // brings the page's catalogue and the Codex catalogue file up to date.
    picker.set_model_sources_refresh([state](channels::ChannelCatalog refreshed, settings::BackendSettings settings,
                                             fs::path codex_home, std::optional<std::string> target) {
        return refresh_after_snapshot(state, std::move(refreshed), std::move(settings), std::move(codex_home),
                                      std::move(target));
    });
}

}  // namespace vv::app
