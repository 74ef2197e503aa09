#pragma once
// The two records that describe the helper's health: the last request it could
// not serve (HelperFailure, kept in helper-last-error.json) and the state of
// the local service as the current settings see it (LocalServiceStatus,
// answered by /backend/status). Both have fixed JSON forms with fixed key order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "helper/proxy_port.h"

namespace vv::helper {

enum class HelperFailureKind { MissingBaseUrl, MissingApiKey, UpstreamUnreachable, UpstreamError, Unknown };

std::string_view helper_failure_kind_name(HelperFailureKind kind);
Json helper_failure_kind_serialize(HelperFailureKind kind);
// The kind of a failure message; the first test that hits wins. UpstreamError
// is never inferred.
HelperFailureKind helper_failure_kind_of_message(std::string_view message);

struct HelperFailure {
    std::uint64_t atMs = 0;
    HelperFailureKind kind = HelperFailureKind::Unknown;
    std::string message;
    std::string method;
    std::string path;
    std::string status;  // the status line text answered, e.g. "502 Bad Gateway"

    bool operator==(const HelperFailure&) const = default;
};

HelperFailure helper_failure_with_kind(HelperFailureKind kind, std::string message, std::string_view method,
                                       std::string_view path, std::string_view status);
// A failure whose kind is classified from its message.
HelperFailure helper_failure_from_message(std::string message, std::string_view method, std::string_view path,
                                          std::string_view status);

// Null for no failure; else {atMs, kind, message, method, path, status}.
Json helper_failure_to_json(const std::optional<HelperFailure>& failure);
// The strict reading of a failure file's text: exactly the six keys' types,
// duplicates refused, unknown keys skipped, nothing after the document.
Result<HelperFailure> helper_failure_parse_text(std::string_view text);

// The 502 body of a proxy route: {"error":{"message": message, "type": kind}}.
Json helper_bad_gateway_body(std::string_view message);

// helper-last-error.json: in the tmp folder of the client profile's Codex home
// (`codex_home` then names the home), or directly in the data directory
// without a client profile.
struct FailureFile {
    std::filesystem::path path;
    std::optional<std::filesystem::path> codex_home;
};
Result<FailureFile> helper_failure_file_path(const std::optional<ClientPaths>& paths);
// Replaces the file whole (pretty JSON, no trailing newline; the user's
// alone). A Codex home's tmp folder is made as every writer there makes it.
// Best effort.
void helper_failure_persist(const FailureFile& file, const HelperFailure& failure);
// Removes the file unless this process knows it to be absent (removed before
// and not written since). Best effort.
void helper_failure_clear(const std::filesystem::path& path);
// The failure in the file, or none when it is missing or unreadable.
std::optional<HelperFailure> helper_failure_read(const std::filesystem::path& path);
// Removes the file; a missing file is success.
Status fs_remove_file_if_exists(const std::filesystem::path& path);

enum class LocalServiceState { Ready, NotListening, ConfigIncomplete, NotRequired };

Json local_service_state_serialize(LocalServiceState state);

struct LocalServiceStatus {
    LocalServiceState state = LocalServiceState::NotRequired;
    std::uint16_t port = 0;
    bool listening = false;
    std::string provider;
    std::string detail;
    std::optional<HelperFailureKind> failureKind;
    std::optional<HelperFailure> lastError;
    std::optional<std::string> launchFailure;
};

Json local_service_status_serialize(const LocalServiceStatus& status);

// What the settings say about the local service, computed by the settings side.
struct LocalServiceInputs {
    // The effective selection sends Codex through the helper (a ready relay or
    // an active aggregate).
    bool helper_needed = false;
    // Display name of the active relay profile.
    std::string provider = "未命名供应商";
    // The failure text of the upstream configuration check, none when usable.
    std::optional<std::string> upstream_problem;
    // Said when settings.json cannot be read and the defaults stand in for it
    // (settings::settings_unreadable_message); it comes before any other problem.
    std::optional<std::string> settings_problem;
    std::optional<HelperFailure> last_error;
    // The message of a "failed" launch status, reported only when nothing listens.
    std::optional<std::string> launch_failure;
};

struct PortProbe {
    std::uint16_t port = 0;
    bool listening = false;
};

// The status from the inputs and the probed candidate ports (in their order).
LocalServiceStatus local_service_status_compute(const LocalServiceInputs& inputs,
                                                const std::vector<PortProbe>& probes);

// "ChatCompletions" for the settings spelling "chatCompletions", else "Responses".
Json relay_protocol_log_name(std::string_view protocol);

// The message of a launch status file when its status is "failed" and the
// message is not blank; none for a missing, unreadable or other status.
std::optional<std::string> launch_status_failure_message(const std::filesystem::path& path);

}  // namespace vv::helper
