#pragma once
// The requests of the vendor service client: the desktop credential exchange
// and the vendor gateway's channel catalogue and channel-monitor statistics.
// Each is one asynchronous operation without retries, caches or state of its
// own (the gateway's requests go through the API route clients they are
// handed); abandoning it cancels the exchange in flight.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/json.h"
#include "http/client.h"
#include "service/api_transport.h"
#include "service/service_records.h"
#include "settings/settings.h"

namespace vv::service {

template <class T>
using Task = boost::asio::awaitable<T>;

Task<Result<DesktopBootstrapOptions>> client_bootstrap_read_bootstrap_options(http::Exchange& exchange, int status);
// The same from a whole body already read.
Result<DesktopBootstrap> client_bootstrap_envelope_bootstrap(std::string_view body, int status);
Result<DesktopBootstrapOptions> client_bootstrap_envelope_bootstrap_options(std::string_view body, int status);

Status client_bootstrap_validate_credential(const DesktopBootstrap& bootstrap);

Task<Result<DesktopBootstrap>> verify_desktop_credential(std::string base_url, std::string access_token,
                                                         std::uint64_t api_key_id);

Task<Result<Json>> fetch_channel_catalog(std::shared_ptr<ApiClients> clients, std::string gateway_url,
                                         std::string api_key, bool refresh);
Task<Result<Json>> fetch_channel_monitor_stats(std::shared_ptr<ApiClients> clients, std::string gateway_url,
                                               std::string api_key, std::uint8_t window_minutes, bool force_refresh);
Task<Result<Json>> fetch_channel_catalog_with_online_key(std::shared_ptr<ApiClients> clients, std::string base_url,
                                                         std::string access_token, std::uint64_t api_key_id,
                                                         std::optional<std::string> gateway_override, bool refresh);

struct ChannelCatalogFetch {
    bool use_local_key = false;
    settings::RelayProfile vendor_relay;
    settings::BackendSettings settings;
    std::filesystem::path credentials_path;
    std::filesystem::path codex_home;
    bool refresh = false;
    std::string service_base_url;
    std::string access_token;
    std::optional<std::uint64_t> online_api_key_id;
};

// A live catalogue with a locally stored key or the online key. The caller
// puts its own time limit around it.
Task<Result<Json>> channel_catalog_gateway_fetch(std::shared_ptr<ApiClients> clients, ChannelCatalogFetch inputs);

// The gateway's base path: trailing "/" and then trailing "/v1" removed.
std::string gateway_base_path(std::string_view path);

}  // namespace vv::service
