#include "settings/codex_home_dir.h"

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "settings/store_internal.h"
#include "support/app_paths.h"
#include "support/codex_home.h"
#include "support/event_log.h"
#include "support/paths.h"

namespace vv::settings {

using support::app_paths_discover_codex_app;
using support::app_paths_same_app;
using support::test_instance_load;

namespace {

// settings.json's record as stored, without the profile rules a load applies:
// they shape relay profiles only, and this rule reads the app path and the
// client profiles. A missing or unreadable file gives the defaults, as a load
// does.
Result<BackendSettings> stored_record(const fs::path& path) {
    auto stored = read_stored_document(path);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->state != StoredDocument::State::Object) return settings_default();
    settings_migrate_provider_sync(stored->document);
    auto record = backend_settings_deserialize(stored->document);
    return record ? std::move(*record) : settings_default();
}

// Rule 3 of the Codex home: the client profile tied to the Codex app in use.
// Settings that cannot be loaded skip the rule; without client profiles the app
// is not looked for at all (the answer would be the same, and the discovery
// may start a process).
std::optional<fs::path> client_profile_codex_home() {
    auto path = support::settings_file_path();
    if (!path) return std::nullopt;
    auto settings = stored_record(*path);
    if (!settings) {
        support::log_event("codex_home.settings_unreadable", Json{{"error", settings.error().chain_text()}});
        return std::nullopt;
    }
    if (settings->codexClientProfiles.empty()) return std::nullopt;
    auto app = codex_home_profile_app_path(*settings);
    if (!app) return std::nullopt;
    for (const auto& profile : settings->codexClientProfiles)
        if (app_paths_same_app(profile.appPath, *app)) return profile.codexHome;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> codex_home_profile_app_path(const BackendSettings& settings) {
    std::string saved = text::trimmed(settings.codexAppPath);
    if (!saved.empty()) return saved;
    if (auto instance = test_instance_load(); instance && *instance) return (*instance)->appPath;
    if (auto app = app_paths_discover_codex_app(std::nullopt)) return text::lossy_utf8(app->string());
    return std::nullopt;
}

Result<fs::path> codex_home_dir() {
    // Without a profile folder there is no data directory, so whether a test
    // instance exists cannot be told; that is the failure to report.
    if (auto data = support::app_data_dir(); !data) return std::unexpected(data.error());
    auto instance = test_instance_load();
    if (!instance) return std::unexpected(instance.error().context("Codex 测试实例配置无效，请修复 codex-instance.json 后重试"));
    if (*instance) return fs::path((*instance)->codexHome);

    auto env = platform::env_read("CODEX_HOME");
    if (env.is_set() && !text::is_blank(text::lossy_utf8(env.value)) && platform::is_directory(fs::path(env.value)))
        return fs::path(env.value);

    if (auto home = client_profile_codex_home()) return *home;

    auto folders = platform::known_folders();
    if (!folders) return fail("无法确定 Codex 目录：系统没有提供用户主目录");
    return folders->profile / ".codex";
}

}  // namespace vv::settings
