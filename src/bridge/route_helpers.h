#pragma once
// Small pieces the dispatcher shares between its paths: the failure answer,
// the payload readers, the archived-thread answer, the settings answer and
// the renderer's own events (/diagnostics/log).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/hooks.h"
#include "common/error.h"
#include "settings/settings.h"

namespace vv::bridge {

// {"status": "failed", "session_id": <the payload's text session_id or "">,
//  "message": <the error's own message, without its causes>}.
Json bridge_failure_answer(const Json& payload, const Error& error);

ThreadRef payload_session_and_title(const Json& payload);
// One reference per object element of `sessions`, in order.
std::vector<ThreadRef> payload_session_list(const Json& payload);
// The text of a string member; "" when absent, mistyped or not an object.
std::string payload_text(const Json& payload, std::string_view key);

// {"session_id", "title"}, both empty when nothing was found.
Result<Json> archived_thread_to_json(Result<std::optional<ThreadRef>> outcome);

// The settings as the page sees them (secrets masked), then
// codexAppComposerMonitorAvailable and codexAppVersion.
Result<Json> settings_page_answer(const settings::BackendSettings& s, const std::string& codex_app_version);

// Limits on what a renderer event may put into the event log.
inline constexpr std::size_t kRendererEventNameLimit = 64;
inline constexpr std::size_t kRendererFieldLimit = 32;
inline constexpr std::size_t kRendererValueLimit = 1024;

// The event name: letters, digits, "-", "." and "_" kept, every other
// character one "_"; "event" when empty; cut at the limit.
std::string renderer_event_name(const Json& payload);
// The fields logged for the payload: at most the limit of members, every
// text without control characters and cut at the limit.
Json renderer_event_fields(const Json& payload);
// Logs "renderer.{name}"; {"status": "ok", "message": "日志已记录"}, or the log's error.
Result<Json> renderer_event_log(Json payload);

}  // namespace vv::bridge
