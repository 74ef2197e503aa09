#pragma once
// The renderer payload the injection installs in the Codex page: the
// injection prefix that sets the page globals, then the renderer runtime, the
// whole block guarded by the revision guard so that a document already running
// this runtime revision is left alone. The runtime and the guard template are
// embedded files (assets/page/); the renderer revision fingerprints them.
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/settings.h"
#include "support/program_version.h"

namespace vv::page {

inline constexpr std::string_view kRuntimeVersion = support::kProgramVersion;
inline constexpr std::string_view kRevisionPlaceholder = "__VV_RENDERER_REVISION__";

// The embedded texts, byte for byte.
std::string_view renderer_runtime_script();
std::string_view revision_guard_template();

// SHA-256 of version, runtime and guard template (in that order, nothing
// between them) as 64 lower-case hexadecimal digits.
std::string renderer_revision_of(std::string_view version, std::string_view runtime, std::string_view guard_template);
// The revision of the embedded runtime: computed once, the same for the whole process.
const std::string& renderer_revision();
// The guard template with every placeholder replaced by the revision as a JSON string.
std::string renderer_revision_guard();
std::string renderer_revision_guard_of(std::string_view guard_template, std::string_view revision);

// window.__vandrelPage: the helper's base address, the version, the build id,
// whether the official login is in use and the page-enhancement switches.
std::string injection_prefix(std::uint16_t helper_port, const settings::BackendSettings& settings);
// "if (<guard>) {\n<prefix + runtime>\n}".
std::string build_renderer_payload(std::uint16_t helper_port, const settings::BackendSettings& settings);

}  // namespace vv::page
