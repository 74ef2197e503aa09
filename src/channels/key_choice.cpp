#include "channels/key_choice.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/timer.h"
#include "common/text.h"
#include "http/awaitable.h"
#include "service/api_transport.h"
#include "service/client_bootstrap.h"
#include "service/client_bootstrap_requests.h"
#include "settings/settings.h"

namespace vv::channels {

namespace {

async::Task<Result<service::DesktopBootstrapOptions>> bootstrap_exchange(http::Client client, std::string url,
                                                                        std::string token) {
    http::Request req("GET", std::move(url));
    req.bearer(token);
    auto ex = client.send(std::move(req));
    auto head = co_await http::async_head(ex);
    if (!head) co_return std::unexpected(std::move(head.error().error).context("Vandrel 桌面初始化连接失败，请检查网络后重试"));
    auto options = co_await service::client_bootstrap_read_bootstrap_options(ex, head->status);
    co_return options;
}

Status check_options(const service::DesktopBootstrapOptions& o) {
    if (text::is_blank(o.user.id)) return fail("用户信息缺少 ID");
    if (o.apiKeys.empty()) return fail("Vandrel 没有返回可用的 API Key");
    if (o.gateway.protocol != settings::RelayProtocol::Responses)
        return fail("Vandrel 桌面初始化当前只支持 Responses 协议");
    if (auto url = service::client_bootstrap_parse_service_url(o.gateway.baseUrl); !url)
        return std::unexpected(url.error());
    return {};
}

}  // namespace

async::Task<Result<service::DesktopBootstrapOptions>> fetch_desktop_bootstrap(
    std::string base, std::string token, std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (text::is_blank(token)) co_return fail("access token 不能为空");
    auto endpoint = service::client_bootstrap_service_endpoint(base, service::kBootstrapPath);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    auto client = service::api_transport_direct_client("VerorirOveruz/DesktopBootstrap");
    if (!client) co_return std::unexpected(client.error());
    auto exchange = bootstrap_exchange(std::move(*client), endpoint->href(), std::move(token));
    auto r = co_await (std::move(exchange) || async::sleep_for(limit));
    if (r.index() == 1) co_return fail("Vandrel 桌面初始化请求超时，请检查网络后重试");
    auto options = std::move(std::get<0>(r));
    if (!options) co_return options;
    if (auto st = check_options(*options); !st) co_return std::unexpected(st.error());
    co_return options;
}

std::optional<service::DesktopApiKeyOption> desktop_bootstrap_pick_api_key(const service::DesktopBootstrapOptions& o) {
    if (o.recommendedApiKeyId)
        for (const auto& k : o.apiKeys)
            if (k.id == *o.recommendedApiKeyId) return k;
    for (const auto& k : o.apiKeys)
        if (k.isDefault) return k;
    if (!o.apiKeys.empty()) return o.apiKeys.front();
    return std::nullopt;
}

Result<std::uint64_t> channel_picker_store_online_key_choice(const settings::Store& store,
                                                             const std::filesystem::path& settings_path,
                                                             const service::DesktopApiKeyOption& key) {
    // Loaded here, right before the save, so that a change the manager
    // program made meanwhile is written back rather than lost.
    auto stored = store.load(settings_path);
    if (!stored) return std::unexpected(stored.error());
    if (stored->vandrelCustomApiKeyId) return fail("本地 API Key 已选择，不能恢复线上 Key");
    if (stored->vandrelApiKeyId) return *stored->vandrelApiKeyId;
    stored->vandrelApiKeyId = key.id;
    stored->vandrelApiKeyName = text::trimmed(key.name);
    stored->vandrelApiKeyMasked = text::trimmed(key.masked);
    if (auto st = store.save(settings_path, *stored); !st) return std::unexpected(st.error());
    return key.id;
}

async::Task<Result<std::uint64_t>> channel_picker_choose_online_key(std::shared_ptr<const settings::Store> store,
                                                                    std::string base, std::string token,
                                                                    std::filesystem::path settings_path,
                                                                    std::chrono::steady_clock::duration limit) {
    auto fetch = fetch_desktop_bootstrap(std::move(base), std::move(token), limit);
    auto options = co_await std::move(fetch);
    if (!options) co_return std::unexpected(std::move(options.error()).context(kKeyListFailed));
    auto picked = desktop_bootstrap_pick_api_key(*options);
    if (!picked) co_return std::unexpected(Error("Vandrel 没有返回可用的 API Key").context(kKeyListFailed));
    co_return channel_picker_store_online_key_choice(*store, settings_path, *picked);
}

}  // namespace vv::channels
