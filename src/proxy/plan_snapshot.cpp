#include "proxy/plan_snapshot.h"

#include "platform/env.h"
#include "service/api_transport.h"
#include "settings/codex_home_dir.h"
#include "support/app_paths.h"
#include "support/codex_home.h"
#include "support/file_cache.h"

namespace vv::proxy {

settings::BackendSettings proxy_request_settings(const settings::Store& store,
                                                 const std::filesystem::path& settings_path,
                                                 const std::optional<helper::ClientPaths>& client_paths) {
    auto loaded = store.load(settings_path);
    settings::BackendSettings s = loaded ? std::move(*loaded) : settings::settings_default();
    if (!client_paths) return s;
    for (const auto& profile : s.codexClientProfiles) {
        if (!support::app_paths_same_app(profile.appPath, client_paths->app_path.string())) continue;
        if (!profile.activeSelection.is_unset()) {
            settings::ActiveSelection selection = profile.activeSelection;
            settings::settings_set_active_selection(s, selection);
        }
        break;
    }
    return s;
}

PlanSnapshots::Sources PlanSnapshots::sources_now(const std::filesystem::path& settings_path,
                                                  const std::optional<helper::ClientPaths>& paths) {
    Sources s;
    s.settings_file = platform::file_identity(settings_path);
    if (auto instance = support::test_instance_config_path()) {
        s.instance_path = instance->string();
        s.instance_file = platform::file_identity(*instance);
    } else {
        s.instance_path = instance.error().message();
    }
    auto env = platform::env_read("CODEX_HOME");
    if (env.is_set()) {
        s.codex_home_env = env.value;
        s.codex_home_env_is_folder = platform::is_directory(std::filesystem::path(env.value));
    }
    auto route = service::api_route_load();
    s.api_route = route ? *route : route.error().message();
    if (paths) s.client_app = paths->app_path.string();
    return s;
}

std::shared_ptr<const PlanSnapshot> PlanSnapshots::current(const std::filesystem::path& settings_path,
                                                           const std::optional<helper::ClientPaths>& paths) const {
    const Sources now = sources_now(settings_path, paths);
    std::lock_guard lock(mutex_);
    if (kept_ && kept_path_ == settings_path && kept_sources_ == now) return kept_;
    return nullptr;
}

std::shared_ptr<const PlanSnapshot> PlanSnapshots::build(const std::filesystem::path& settings_path,
                                                         const std::optional<helper::ClientPaths>& paths) {
    const Sources before = sources_now(settings_path, paths);
    const std::int64_t read_at = platform::file_clock_now_ns();
    auto snapshot = std::make_shared<PlanSnapshot>();
    snapshot->settings = std::make_shared<const BackendSettings>(proxy_request_settings(*store_, settings_path, paths));
    if (auto cause = store_->unreadable_cause(settings_path))
        snapshot->settings_problem = settings::settings_unreadable_message(settings_path, *cause);
    snapshot->models = ModelIndex::build(*snapshot->settings, *catalog_);
    if (!paths || paths->codex_home.empty()) {
        auto home = settings::codex_home_dir();
        if (home) snapshot->codex_home = std::move(*home);
    }
    const Sources after = sources_now(settings_path, paths);
    auto settled = [read_at](const platform::FileIdentity& file) {
        return !file.present || (read_at - file.mtime_ns >= support::kFileCacheSettleNs &&
                                 read_at - file.ctime_ns >= support::kFileCacheSettleNs);
    };
    std::lock_guard lock(mutex_);
    if (after == before && settled(after.settings_file) && settled(after.instance_file)) {
        kept_path_ = settings_path;
        kept_sources_ = after;
        kept_ = snapshot;
    }
    return snapshot;
}

}  // namespace vv::proxy
