#pragma once
// The launcher's client of the vendor service: where the service lives, which
// addresses are accepted for the service and for the vendor relay's gateways,
// and how an endpoint URL is formed from the base address.
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/url.h"
#include "support/credentials.h"

namespace vv::settings {
class Store;
}

namespace vv::service {

// Used when neither the environment nor the settings name the service.
using support::kDefaultServiceBaseUrl;
inline constexpr const char* kServiceBaseUrlEnv = "TARNWICK_SERVICE_BASE_URL";

inline constexpr std::string_view kBootstrapPath = "/api/desktop/bootstrap";
inline constexpr std::string_view kBootstrapCredentialPath = "/api/desktop/bootstrap/credential";

// The service base address: TARNWICK_SERVICE_BASE_URL, else the settings'
// consoleServiceBaseUrl (read through `settings`), else the built-in default;
// white space and trailing "/" removed. Computed afresh on every call; never
// fails.
std::string client_bootstrap_service_base_url(const settings::Store& settings);

// Accepts an absolute URL whose scheme is https, or http on a loopback host
// (localhost, 127.0.0.1, [::1]).
Result<http::Url> client_bootstrap_parse_service_url(std::string_view address);

// The base address with its path replaced by `path`, without query or fragment.
Result<http::Url> client_bootstrap_service_endpoint(std::string_view base, std::string_view path);

// Trims white space at both ends, then every trailing "/".
std::string client_bootstrap_trim_base_url(std::string_view text);

}  // namespace vv::service
