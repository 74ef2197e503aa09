#include "channels/monitor.h"

#include <map>
#include <utility>

#include "async/mutex.h"
#include "channels/catalog_load.h"
#include "channels/context.h"
#include "channels/options.h"
#include "channels/scope.h"
#include "service/client_bootstrap_requests.h"
#include "support/paths.h"

namespace vv::channels {

namespace {

using Clock = std::chrono::steady_clock;

struct Cached {
    Clock::time_point stored_at;
    Json data;
};
using Cache = std::map<std::pair<std::string, std::uint8_t>, Cached>;

struct KeyChoice {
    std::optional<std::uint64_t> online;
    std::optional<std::string> custom;
    friend bool operator==(const KeyChoice&, const KeyChoice&) = default;
};

KeyChoice key_choice_of(const settings::BackendSettings& s) { return {s.vandrelApiKeyId, s.vandrelCustomApiKeyId}; }

constexpr const char* kMonitorKind = "monitor-channel-v1";

}  // namespace

struct ChannelMonitor::State {
    State(std::shared_ptr<const settings::Store> s, std::shared_ptr<service::ApiClients> c, ChannelMonitorOptions o)
        : store(std::move(s)), api_clients(std::move(c)), options(std::move(o)) {}
    const std::shared_ptr<const settings::Store> store;
    const std::shared_ptr<service::ApiClients> api_clients;
    ChannelMonitorOptions options;
    async::AsyncMutexed<Cache> cache;
    Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }
};

ChannelMonitor::ChannelMonitor(std::shared_ptr<const settings::Store> store,
                               std::shared_ptr<service::ApiClients> api_clients, ChannelMonitorOptions options)
    : state_(std::make_shared<State>(std::move(store), std::move(api_clients), std::move(options))) {}

async::Task<Result<Json>> ChannelMonitor::stats(settings::BackendSettings settings, std::optional<std::string> target,
                                                std::filesystem::path codex_home, std::uint8_t window, bool force) {
    auto st = state_;
    auto profile = channel_picker_require_vandrel_profile(settings, codex_home);
    if (!profile) co_return std::unexpected(profile.error());
    const KeyChoice choice = key_choice_of(settings);
    const std::string scope = channel_picker_scope_key(*profile, kMonitorKind);
    auto settings_path = support::settings_file_path();
    if (!settings_path) co_return std::unexpected(settings_path.error());
    const auto key = std::make_pair(scope, window);

    std::optional<Json> data;
    if (!force) {
        auto cache = co_await st->cache.lock();
        auto it = cache->find(key);
        // Whole seconds elapsed: at most reuse - 1 is a hit.
        if (it != cache->end() &&
            std::chrono::duration_cast<std::chrono::seconds>(st->now() - it->second.stored_at) <
                std::chrono::duration_cast<std::chrono::seconds>(st->options.reuse))
            data = it->second.data;
    }
    if (!data) {
        auto fetch = service::fetch_channel_monitor_stats(st->api_clients, profile->upstreamBaseUrl, profile->apiKey,
                                                          window, force);
        auto fetched = co_await std::move(fetch);
        if (!fetched) co_return std::unexpected(fetched.error());
        // Kept only when account, key and provider are still the ones asked for.
        auto again = channel_picker_client_profile_settings(*st->store, *settings_path, target);
        if (!again) co_return std::unexpected(again.error());
        auto profile_again = channel_picker_require_vandrel_profile(*again, codex_home);
        if (!profile_again) co_return std::unexpected(profile_again.error());
        if (key_choice_of(*again) != choice || channel_picker_scope_key(*profile_again, kMonitorKind) != scope)
            co_return std::unexpected(Error(kScopeChangedText));
        {
            auto cache = co_await st->cache.lock();
            std::erase_if(*cache, [&](const auto& e) { return e.first.first != scope; });
            (*cache)[key] = Cached{st->now(), *fetched};
        }
        data = std::move(*fetched);
    }

    auto again = channel_picker_client_profile_settings(*st->store, *settings_path, target);
    if (!again) co_return std::unexpected(again.error());
    auto visible_for = channel_picker_require_vandrel_profile(*again, codex_home);
    if (!visible_for) co_return std::unexpected(visible_for.error());
    co_return channel_picker_options_response(*data, *visible_for);
}

}  // namespace vv::channels
