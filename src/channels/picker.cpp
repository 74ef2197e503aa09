#include "channels/picker.h"

#include "channels/context.h"
#include "channels/options.h"

namespace vv::channels {

async::Task<CatalogResult<Json>> channel_picker_options(ChannelCatalog catalog, settings::BackendSettings settings,
                                                        std::filesystem::path codex_home,
                                                        std::optional<std::string> target, bool force) {
    CatalogLoadRequest request;
    request.settings = settings;
    request.codex_home = codex_home;
    request.target_app_path = std::move(target);
    request.force = force;
    request.allow_snapshot = true;
    auto load = catalog.load(std::move(request));
    auto loaded = co_await std::move(load);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    auto profile = channel_picker_require_vandrel_profile(settings, codex_home);
    if (!profile) co_return std::unexpected(CatalogError::failed(std::move(profile.error())));
    co_return channel_picker_options_response(*loaded, *profile);
}

async::Task<CatalogResult<std::optional<std::string>>> channel_picker_resolve_route(
    ChannelCatalog catalog, settings::BackendSettings settings, settings::RelayProfile relay, std::string requested,
    std::filesystem::path codex_home, std::optional<std::string> target) {
    if (!settings.vandrelOnboardingCompleted) co_return std::nullopt;
    if (!settings::is_vandrel_relay_profile(settings::settings_active_relay_profile(settings))) co_return std::nullopt;
    CatalogLoadRequest request;
    request.settings = settings;
    request.codex_home = codex_home;
    request.target_app_path = std::move(target);
    request.allow_snapshot = true;
    request.follow_newer = true;
    auto load = catalog.load_shared(std::move(request));
    auto loaded = co_await std::move(load);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    auto chosen = channel_picker_choose(**loaded, relay, requested);
    // No default channel: the user chooses one.
    if (!chosen) co_return std::unexpected(CatalogError::failed(std::move(chosen.error()).as_user_refusal()));
    co_return std::move(*chosen);
}

}  // namespace vv::channels
