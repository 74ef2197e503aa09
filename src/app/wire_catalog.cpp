#include "app/wire_catalog.h"

#include <chrono>

#include "async/timeout.h"
#include "catalog/refresh.h"
#include "catalog/relay_services.h"
#include "relay/neighbours.h"
#include "service/client_bootstrap.h"
#include "service/client_bootstrap_requests.h"
#include "support/credentials.h"
#include "support/paths.h"

namespace vv::app {

namespace {

using catalog::ChannelCatalogLoad;
using catalog::ChannelCatalogRequest;

// The vendor's channel catalogue straight from its gateway, with the chosen
// local key or the online key of the signed-in account, within 30 seconds.
// The channel picker replaces this with its cached load once it is wired.
Task<ChannelCatalogLoad> gateway_channel_catalog(ChannelCatalogRequest request) {
    ChannelCatalogLoad out;
    auto creds = support::credentials_file_path();
    if (!creds) {
        out.error = creds.error().message();
        co_return out;
    }
    service::ChannelCatalogFetch fetch;
    fetch.vendor_relay = settings::settings_active_relay_profile(request.settings);
    fetch.settings = request.settings;
    fetch.credentials_path = *creds;
    fetch.codex_home = request.codex_home;
    fetch.refresh = request.force_refresh;
    fetch.use_local_key = request.settings.vandrelCustomApiKeyId.has_value();
    if (!fetch.use_local_key) {
        auto token = support::credentials_session_token(*creds, support::credentials_desktop_session_key());
        if (!token) {
            out.error = token.error().message();
            co_return out;
        }
        if (!*token || (*token)->empty()) {
            out.error = "请登录 Vandrel 后获取渠道目录";
            co_return out;
        }
        fetch.access_token = **token;
        fetch.online_api_key_id = request.settings.vandrelApiKeyId;
        fetch.service_base_url = service::client_bootstrap_service_base_url();
    }
    auto op = service::channel_catalog_gateway_fetch(std::move(fetch));
    auto loaded = co_await async::with_timeout(std::move(op), std::chrono::seconds(30), "channel catalogue");
    if (!loaded) {
        out.error = loaded.error().message();
        co_return out;
    }
    out.outcome = ChannelCatalogLoad::Outcome::Loaded;
    out.catalog = std::move(*loaded);
    co_return out;
}

class AppCatalogPort : public CatalogPort {
public:
    AppCatalogPort() {
        auto services = catalog::RefreshServices::standard();
        services.channel_catalog_load = gateway_channel_catalog;
        services_ = std::make_shared<const catalog::RefreshServices>(std::move(services));
    }

    Task<Result<Json>> refresh_model_sources(CatalogContext context, bool force_refresh,
                                             bool disk_snapshot_allowed) override {
        catalog::ModelCatalogContext ctx;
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
};

}  // namespace

void install_catalog(Ports& p) {
    p.catalog = std::make_shared<AppCatalogPort>();
    relay::install_model_catalog_services(catalog::model_catalog_relay_services());
}

}  // namespace vv::app
