#include "service/client_bootstrap_requests.h"
#include "common/json.h"
#include "settings/relay_api_key.h"

namespace vv::service {

Task<Result<Json>> channel_catalog_gateway_fetch(std::shared_ptr<ApiClients> clients, ChannelCatalogFetch in) {
    if (in.use_local_key) {
        auto key = settings::relay_profile_api_key(in.vendor_relay, in.settings, in.credentials_path,
                                                  in.codex_home / "auth.json");
        if (!key) co_return std::unexpected(key.error());
        co_return co_await fetch_channel_catalog(std::move(clients), in.vendor_relay.upstreamBaseUrl, std::move(*key),
                                                 in.refresh);
    }
    if (!in.online_api_key_id) co_return fail("缺少线上 API Key ID");
    co_return co_await fetch_channel_catalog_with_online_key(std::move(clients), std::move(in.service_base_url),
                                                             std::move(in.access_token), *in.online_api_key_id,
                                                             in.vendor_relay.upstreamBaseUrl, in.refresh);
}

}  // namespace vv::service
