#include "helper/settings_view.h"

#include "common/text.h"
#include "relay/relay_config.h"
#include "settings/codex_home_dir.h"
#include "support/app_paths.h"
#include "support/codex_home.h"
#include "support/paths.h"

namespace vv::helper {

settings::BackendSettings settings_for_client(const settings::Store& store, const std::optional<ClientPaths>& paths) {
    settings::BackendSettings s = settings::settings_default();
    if (auto file = support::settings_file_path()) {
        if (auto loaded = store.load(*file)) s = std::move(*loaded);
    }
    if (!paths) return s;
    std::optional<settings::ActiveSelection> selection;
    auto app = paths->app_path.string();
    for (const auto& profile : s.codexClientProfiles) {
        if (support::app_paths_same_app(profile.appPath, app)) {
            selection = profile.activeSelection;
            break;
        }
    }
    if (!selection && !paths->active_selection.is_null()) {
        if (auto parsed = settings::active_selection_deserialize(paths->active_selection)) selection = *parsed;
    }
    if (selection) settings::settings_set_active_selection(s, *selection);
    return s;
}

LocalServiceInputs SettingsStatusSource::inputs(const std::optional<ClientPaths>& paths) {
    LocalServiceInputs in = StatusSource::inputs(paths);
    if (auto file = support::settings_file_path())
        if (auto cause = store_->unreadable_cause(*file))
            in.settings_problem = settings::settings_unreadable_message(*file, *cause);
    auto s = settings_for_client(*store_, paths);
    in.provider = relay::provider_display_name(settings::settings_active_relay_profile(s));
    in.helper_needed = !settings::settings_effective_selection(s).is_official() && store_->active_relay_ready(s);
    if (!in.helper_needed) return in;
    std::filesystem::path home;
    if (paths) {
        home = paths->codex_home;
    } else if (auto h = settings::codex_home_dir()) {
        home = *h;
    }
    if (check_) in.upstream_problem = check_(s, home);
    return in;
}

std::uint16_t SettingsStatusSource::default_helper_port() { return support::test_instance_helper_port(57321); }

}  // namespace vv::helper
