#include "bridge/settings_hooks.h"

#include <array>

#include <fmt/format.h>

#include "bridge/settings_secrets.h"
#include "common/text.h"
#include "platform/fs.h"
#include "service/client_bootstrap.h"
#include "settings/client_profiles.h"
#include "support/app_paths.h"

namespace vv::bridge {

namespace {

constexpr std::array<std::string_view, 3> kProfileSelectionKeys = {"activeSelection", "activeRelayId",
                                                                   "relayProfilesEnabled"};

Status check_app_path(const Json& v) {
    if (!v.is_string()) return {};  // a mistyped value is left to the patch, which skips it
    const std::string& path = v.get_ref<const std::string&>();
    if (text::is_blank(path)) return {};
    fs::path p(path);
    if (!support::app_paths_is_codex_exe_name(p.filename().string()) || !platform::is_regular_file(p))
        return fail(fmt::format("设置未保存：codexAppPath 必须是已存在的 Codex 程序文件（{}）", path));
    return {};
}

Status check_service_url(const Json& v) {
    if (!v.is_string()) return {};
    const std::string& url = v.get_ref<const std::string&>();
    if (text::is_blank(url)) return {};
    if (auto parsed = service::client_bootstrap_parse_service_url(url); !parsed)
        return fail(fmt::format("设置未保存：consoleServiceBaseUrl 无效：{}", parsed.error().message()));
    return {};
}

}  // namespace

Status settings_patch_check(const Json& patch) {
    if (!patch.is_object()) return {};
    if (auto it = patch.find("codexAppPath"); it != patch.end())
        if (auto st = check_app_path(*it); !st) return st;
    if (auto it = patch.find("consoleServiceBaseUrl"); it != patch.end())
        if (auto st = check_service_url(*it); !st) return st;
    return {};
}

Result<settings::BackendSettings> CoreSettingsHooks::apply_client_profile(settings::BackendSettings s) const {
    if (!client_profile_app_path) return s;
    auto found = settings::settings_find_client_profile(s, *client_profile_app_path);
    if (!found) return fail(kProfileMissingOnRead);
    settings::settings_set_active_selection(s, found->activeSelection);
    auto effective = settings::settings_effective_selection(s);
    s.activeRelayId = effective.is_relay() ? effective.profileId : std::string();
    return s;
}

Result<settings::BackendSettings> CoreSettingsHooks::read() const {
    auto loaded = store->load(settings_path);
    if (!loaded) return loaded;
    return apply_client_profile(std::move(*loaded));
}

Result<settings::BackendSettings> CoreSettingsHooks::write(Json patch) const {
    if (auto st = settings_patch_check(patch); !st) return std::unexpected(std::move(st.error()));
    if (patch.is_object()) {
        auto stored = store->load(settings_path);
        if (!stored) return stored;
        auto restored = settings_patch_restore_secrets(std::move(patch), *stored);
        if (!restored) return std::unexpected(std::move(restored.error()));
        patch = std::move(*restored);
    }
    if (!client_profile_app_path) return store->apply_patch(settings_path, std::move(patch));

    bool has_selection = false;
    if (patch.is_object())
        for (auto k : kProfileSelectionKeys) has_selection = has_selection || patch.contains(k);

    // The selection keys of the patch are read as the profile's view of the
    // settings with those keys merged in; that selection goes to the profile.
    std::optional<settings::ActiveSelection> selection;
    if (has_selection) {
        auto current = read();
        if (!current) return current;
        auto serialized = settings::backend_settings_serialize(*current);
        if (!serialized) return std::unexpected(std::move(serialized.error()));
        if (!serialized->is_object()) return fail("设置响应结构无效");
        if (!patch.contains("activeSelection")) (*serialized)["activeSelection"] = Json{{"kind", "unset"}};
        for (auto k : kProfileSelectionKeys)
            if (auto it = patch.find(k); it != patch.end()) (*serialized)[std::string(k)] = *it;
        auto merged = settings::backend_settings_deserialize(*serialized);
        // The page shows the outermost message only: the cause belongs in it,
        // as in a refusal without a profile.
        if (!merged)
            return fail(fmt::format("设置未保存：Codex 客户端 Profile 的选择无效：{}", merged.error().chain_text("：")));
        settings::settings_fill_legacy_selection(*merged);
        selection = settings::settings_effective_selection(*merged);
        for (auto k : kProfileSelectionKeys) patch.erase(std::string(k));
    }

    // One write: the other keys of the patch and the profile's selection
    // together, refused whole when the profile is gone.
    const std::string& app_path = *client_profile_app_path;
    const char* missing = has_selection ? kProfileMissingOnWrite : kProfileMissingOnRead;
    auto edit = [&](Json& doc) -> Status {
        auto list = doc.find("codexClientProfiles");
        if (list != doc.end() && list->is_array()) {
            for (Json& p : *list) {
                if (!p.is_object() || !p.contains("appPath") || !p["appPath"].is_string()) continue;
                if (!support::app_paths_same_app(p["appPath"].get_ref<const std::string&>(), app_path)) continue;
                if (selection) p["activeSelection"] = settings::active_selection_serialize(*selection);
                return {};
            }
        }
        return fail(missing);
    };
    auto written = store->apply_patch_with(settings_path, std::move(patch), edit);
    if (!written) return written;
    return apply_client_profile(std::move(*written));
}

Task<Result<settings::BackendSettings>> CoreSettingsHooks::get_settings() const { co_return read(); }

Task<Result<settings::BackendSettings>> CoreSettingsHooks::set_settings(Json patch) const {
    co_return write(std::move(patch));
}

Task<std::string> CoreSettingsHooks::codex_app_version() const {
    if (codex_app_path) co_return support::app_paths_app_version(*codex_app_path).value_or("");
    settings::BackendSettings s = settings::settings_default();
    if (auto loaded = store->load(settings_path)) s = std::move(*loaded);
    std::optional<std::string> saved;
    if (!s.codexAppPath.empty()) saved = s.codexAppPath;
    auto app = support::app_paths_resolve_codex_app(std::nullopt, saved);
    if (!app) co_return std::string();
    co_return support::app_paths_app_version(*app).value_or("");
}

}  // namespace vv::bridge
