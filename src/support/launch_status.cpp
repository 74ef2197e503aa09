#include "support/launch_status.h"

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "platform/fs.h"
#include "support/atomic_write.h"

namespace vv::support {

Result<std::string> launch_status_to_text(const LaunchStatus& s) {
    Json doc = Json::object();
    doc["status"] = s.status;
    doc["message"] = s.message;
    doc["started_at_ms"] = s.started_at_ms;
    doc["debug_port"] = s.debug_port ? Json(*s.debug_port) : Json(nullptr);
    doc["helper_port"] = s.helper_port ? Json(*s.helper_port) : Json(nullptr);
    doc["codex_app"] = s.codex_app ? Json(*s.codex_app) : Json(nullptr);
    return json::to_pretty(doc);
}

Status launch_status_write(const fs::path& path, const LaunchStatus& status) {
    auto text = launch_status_to_text(status);
    if (!text) return fail(text.error());
    // The user's alone (0600), and so is a "tmp" folder of a Codex home made for it (0700).
    return support::write_file_atomically(path, *text, FileAccess::UserOnly);
}

Result<LaunchStatus> launch_status_parse(std::string_view text) {
    auto doc = json::parse_keeping_duplicates(text);
    if (!doc) return fail(doc.error());
    static constexpr std::array<json::Field, 6> fields{{{"status", true},
                                                        {"message", true},
                                                        {"started_at_ms", true},
                                                        {"debug_port", false},
                                                        {"helper_port", false},
                                                        {"codex_app", false}}};
    // The array form carries all six values; a shorter one is not a status
    // (the optional fields are optional only by name).
    if (doc->is_array() && doc->size() < fields.size())
        return fail(Error(fmt::format("invalid length {}, expected struct LaunchStatus with 6 elements", doc->size())));
    LaunchStatus s;
    auto st = json::read_record(*doc, "LaunchStatus", fields, [&](std::size_t i, const Json& v) -> Status {
        switch (i) {
            case 0: return json::read_value(v, s.status);
            case 1: return json::read_value(v, s.message);
            case 2: return json::read_value(v, s.started_at_ms);
            case 3: return json::read_value(v, s.debug_port);
            case 4: return json::read_value(v, s.helper_port);
            default: return json::read_value(v, s.codex_app);
        }
    });
    if (!st) return fail(st.error());
    return s;
}

Error latest_status_read_context(Error error, const fs::path& path) {
    return std::move(error).context("failed to read latest status " + platform::display(path));
}

Result<std::optional<LaunchStatus>> launch_status_read(const fs::path& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) {
        if (bytes.error().first_os_code() == ENOENT) return std::optional<LaunchStatus>{};
        return fail(latest_status_read_context(bytes.error(), path));
    }
    if (!text::is_valid_utf8(*bytes))
        return fail(latest_status_read_context(Error("stream did not contain valid UTF-8"), path));
    auto parsed = launch_status_parse(*bytes);
    if (!parsed) return std::optional<LaunchStatus>{};
    return std::optional<LaunchStatus>(std::move(*parsed));
}

}  // namespace vv::support
