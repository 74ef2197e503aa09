#include "page/renderer_payload.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"

namespace vv::page {

namespace {

// The switches of the page enhancements, as the settings document names them.
Json enhancement_settings(const settings::BackendSettings& s) {
    return Json{{"enhancementsEnabled", s.enhancementsEnabled},
                {"codexAppPluginAutoExpand", s.codexAppPluginAutoExpand},
                {"codexAppComposerMonitor", s.codexAppComposerMonitor},
                {"codexAppSessionDelete", s.codexAppSessionDelete},
                {"codexAppMarkdownExport", s.codexAppMarkdownExport},
                {"codexAppPasteFix", s.codexAppPasteFix},
                {"codexAppForceChineseLocale", s.codexAppForceChineseLocale},
                {"codexAppFastStartup", s.codexAppFastStartup},
                {"codexAppProjectMove", s.codexAppProjectMove},
                {"codexAppThreadIdBadge", s.codexAppThreadIdBadge},
                {"codexAppConversationView", s.codexAppConversationView},
                {"codexAppThreadScrollRestore", s.codexAppThreadScrollRestore},
                {"codexAppZedRemoteOpen", s.codexAppZedRemoteOpen},
                {"codexAppUpstreamWorktreeCreate", s.codexAppUpstreamWorktreeCreate},
                {"codexAppNativeMenuPlacement", s.codexAppNativeMenuPlacement},
                {"codexAppNativeMenuLocalization", s.codexAppNativeMenuLocalization},
                {"codexAppServiceTierControls", s.codexAppServiceTierControls},
                {"codexAppPetRealMouseLook", s.codexAppPetRealMouseLook},
                {"codexGoalsEnabled", s.codexGoalsEnabled}};
}

}  // namespace

std::string renderer_revision_of(std::string_view version, std::string_view runtime, std::string_view guard_template) {
    return crypto::to_hex(crypto::sha256({version, runtime, guard_template}));
}

const std::string& renderer_revision() {
    static const std::string revision =
        renderer_revision_of(kRuntimeVersion, renderer_runtime_script(), revision_guard_template());
    return revision;
}

std::string renderer_revision_guard_of(std::string_view guard_template, std::string_view revision) {
    return text::replace_all(guard_template, kRevisionPlaceholder, Json(std::string(revision)).dump());
}

std::string renderer_revision_guard() { return renderer_revision_guard_of(revision_guard_template(), renderer_revision()); }

std::string injection_prefix(std::uint16_t helper_port, const settings::BackendSettings& s) {
    Json page{{"helperBaseUrl", fmt::format("http://127.0.0.1:{}", helper_port)},
              {"version", std::string(kRuntimeVersion)},
              {"buildId", renderer_revision().substr(0, 12)},
              {"rendererRevision", renderer_revision()},
              {"officialMode", settings::settings_selection_is_official(s)},
              {"settings", enhancement_settings(s)}};
    return fmt::format("window.__vandrelPage = Object.freeze({});\n", page.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string build_renderer_payload(std::uint16_t helper_port, const settings::BackendSettings& s) {
    std::string body = injection_prefix(helper_port, s);
    body.append(renderer_runtime_script());
    return fmt::format("if ({}) {{\n{}\n}}", renderer_revision_guard(), body);
}

}  // namespace vv::page
