#include "service/client_bootstrap.h"

#include "common/text.h"
#include "platform/env.h"
#include "settings/store.h"
#include "support/paths.h"

namespace vv::service {

namespace {

// The settings' console address; empty when the settings cannot be read.
std::string settings_console_base_url(const settings::Store& settings) {
    auto path = support::settings_file_path();
    if (!path) return {};
    auto s = settings.load(*path);
    if (!s) return {};
    return s->consoleServiceBaseUrl;
}

}  // namespace

std::string client_bootstrap_trim_base_url(std::string_view text) {
    std::string_view t = text::trim(text);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    return std::string(t);
}

std::string client_bootstrap_service_base_url(const settings::Store& settings) {
    if (auto env = platform::env_text(kServiceBaseUrlEnv)) {
        std::string v = client_bootstrap_trim_base_url(*env);
        if (!v.empty()) return v;
    }
    std::string from_settings = client_bootstrap_trim_base_url(settings_console_base_url(settings));
    if (!from_settings.empty()) return from_settings;
    return std::string(kDefaultServiceBaseUrl);
}

Result<http::Url> client_bootstrap_parse_service_url(std::string_view address) {
    auto url = http::Url::parse(address);
    if (!url) return fail(std::move(url.error()).context("服务地址不是合法 URL"));
    if (url->scheme() == "https") return url;
    const std::string& host = url->host();
    if (url->scheme() == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]")) return url;
    return fail("服务地址必须使用 HTTPS；本地开发仅允许 localhost HTTP");
}

Result<http::Url> client_bootstrap_service_endpoint(std::string_view base, std::string_view path) {
    auto url = client_bootstrap_parse_service_url(base);
    if (!url) return url;
    url->set_path(path);
    url->set_query(std::nullopt);
    url->set_fragment(std::nullopt);
    return url;
}

}  // namespace vv::service
