#include "launcher/client_profile.h"

#include "settings/client_profiles.h"
#include "support/app_paths.h"
#include "support/paths.h"

namespace vv::launcher {

settings::BackendSettings settings_resolve_client_profile(const settings::Store& store,
                                                          const std::optional<settings::CodexClientProfile>& paths) {
    settings::BackendSettings s = settings::settings_default();
    if (auto file = support::settings_file_path()) {
        if (auto loaded = store.load(*file)) s = std::move(*loaded);
    }
    if (!paths) return s;
    // The saved entry for the same app decides; the selection carried in the
    // paths stands in when the settings no longer list the profile.
    settings::ActiveSelection selection = paths->activeSelection;
    if (auto saved = settings::settings_find_client_profile(s, paths->appPath)) selection = saved->activeSelection;
    settings::settings_set_active_selection(s, selection);
    return s;
}

}  // namespace vv::launcher
