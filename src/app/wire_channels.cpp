#include "app/wire_channels.h"

#include "channels/catalog_load.h"
#include "channels/context.h"
#include "channels/monitor.h"
#include "channels/picker.h"
#include "channels/scope.h"
#include "settings/codex_home_dir.h"
#include "support/paths.h"

namespace vv::app {

namespace {

template <class T>
Result<T> plain(channels::CatalogResult<T> r) {
    if (!r) return std::unexpected(std::move(r.error().error));
    return std::move(*r);
}

Result<std::uint8_t> monitor_window(std::uint32_t minutes) {
    if (minutes != 5 && minutes != 30) return fail("监控时间范围只能是 5 或 30 分钟");
    return static_cast<std::uint8_t>(minutes);
}

fs::path default_codex_home() {
    auto home = settings::codex_home_dir();
    return home ? *home : helper::codex_home_fallback();
}

class AppChannelPort : public ChannelPort {
public:
    explicit AppChannelPort(ChannelState state) : state_(std::move(state)) {}

    Task<Result<Json>> channel_picker_options(ChannelContext ctx, bool force_refresh) override {
        auto op = channels::channel_picker_options(state_.catalog, std::move(ctx.settings),
                                                   std::move(ctx.codex_home), std::move(ctx.profile_app_path),
                                                   force_refresh);
        co_return plain(co_await std::move(op));
    }

    Task<Result<Json>> channel_picker_monitor_stats(ChannelContext ctx, std::uint32_t window_minutes,
                                                    bool force_refresh) override {
        auto window = monitor_window(window_minutes);
        if (!window) co_return std::unexpected(window.error());
        auto op = state_.monitor.stats(std::move(ctx.settings), std::move(ctx.profile_app_path),
                                       std::move(ctx.codex_home), *window, force_refresh);
        co_return co_await std::move(op);
    }

    Result<VandrelProfile> channel_picker_require_vandrel_profile(const settings::BackendSettings& s,
                                                                  const fs::path& codex_home) override {
        auto profile = channels::channel_picker_require_vandrel_profile(s, codex_home);
        if (!profile) return std::unexpected(profile.error());
        VandrelProfile out;
        out.api_key = profile->apiKey;
        out.profile = std::move(*profile);
        return out;
    }

    std::string channel_picker_scope_key(const VandrelProfile& maker, std::string_view kind) override {
        settings::RelayProfile profile = maker.profile;
        profile.apiKey = maker.api_key;
        return channels::channel_picker_scope_key(profile, kind);
    }

    Result<settings::BackendSettings> channel_picker_client_profile_settings(
        const fs::path& settings_path, const std::optional<std::string>& profile_app_path) override {
        return channels::channel_picker_client_profile_settings(*state_.settings_store, settings_path,
                                                                profile_app_path);
    }

private:
    ChannelState state_;
};

class HelperChannelPicker : public helper::ChannelPicker {
public:
    HelperChannelPicker(ChannelState state, std::optional<settings::CodexClientProfile> profile)
        : state_(std::move(state)), profile_(std::move(profile)) {}

    // Local callers get the global selection and the default Codex home.
    boost::asio::awaitable<Result<Json>> options(bool force_refresh) override {
        auto path = support::settings_file_path();
        if (!path) co_return std::unexpected(path.error());
        auto loaded = state_.settings_store->load(*path);
        if (!loaded) co_return std::unexpected(loaded.error());
        auto op = channels::channel_picker_options(state_.catalog, std::move(*loaded), default_codex_home(),
                                                   std::nullopt, force_refresh);
        co_return plain(co_await std::move(op));
    }

    // Statistics are those of the client the helper serves.
    boost::asio::awaitable<Result<Json>> stats(const Json& body) override {
        auto params = channels::channel_monitor_parse_params(body);
        if (!params) co_return std::unexpected(params.error());
        auto path = support::settings_file_path();
        if (!path) co_return std::unexpected(path.error());
        std::optional<std::string> target;
        fs::path home = default_codex_home();
        if (profile_) {
            target = profile_->appPath;
            if (!profile_->codexHome.empty()) home = profile_->codexHome;
        }
        auto settings = channels::channel_picker_client_profile_settings(*state_.settings_store, *path, target);
        if (!settings) co_return std::unexpected(settings.error());
        auto op = state_.monitor.stats(std::move(*settings), target, std::move(home), params->window_minutes,
                                       params->force_refresh);
        co_return co_await std::move(op);
    }

private:
    ChannelState state_;
    std::optional<settings::CodexClientProfile> profile_;
};

class ProxyChannelRoute : public proxy::ChannelRoute {
public:
    explicit ProxyChannelRoute(channels::ChannelCatalog catalog) : catalog_(std::move(catalog)) {}

    boost::asio::awaitable<Result<std::optional<std::string>>> resolve(proxy::ChannelRouteQuery q) override {
        auto op = channels::channel_picker_resolve_route(catalog_, std::move(q.settings),
                                                         std::move(q.relay), std::move(q.requested_model),
                                                         std::move(q.codex_home), std::move(q.client_app_path));
        co_return plain(co_await std::move(op));
    }

private:
    channels::ChannelCatalog catalog_;
};

}  // namespace

std::shared_ptr<ChannelPort> make_channel_port(ChannelState state) {
    return std::make_shared<AppChannelPort>(std::move(state));
}

std::shared_ptr<helper::ChannelPicker> helper_channel_picker(ChannelState state,
                                                             std::optional<settings::CodexClientProfile> profile) {
    return std::make_shared<HelperChannelPicker>(std::move(state), std::move(profile));
}

std::shared_ptr<proxy::ChannelRoute> proxy_channel_route(channels::ChannelCatalog catalog) {
    return std::make_shared<ProxyChannelRoute>(std::move(catalog));
}

}  // namespace vv::app
