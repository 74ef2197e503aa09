// The helper's neighbours: the writer's gathered write, the settings-backed
// status inputs, and the check that the required services were handed over.
#include "helper/services.h"

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "settings/codex_home_dir.h"
#include "support/codex_home.h"
#include "support/paths.h"

namespace vv::helper {

boost::asio::awaitable<Status> ClaudeWriter::write_parts(std::span<const std::string_view> parts) {
    for (auto part : parts)
        if (auto st = co_await write(part); !st) co_return st;
    co_return Status{};
}

LocalServiceInputs StatusSource::inputs(const std::optional<ClientPaths>& paths) {
    LocalServiceInputs in;
    if (auto file = helper_failure_file_path(paths)) in.last_error = helper_failure_read(file->path);
    if (paths) {
        in.launch_failure = launch_status_failure_message(paths->codex_home / "tmp" / "launch-status.json");
    } else if (auto dir = support::app_data_dir()) {
        if (auto m = launch_status_failure_message(*dir / "latest-status.json")) in.launch_failure = text::trimmed(*m);
    }
    return in;
}

std::uint16_t StatusSource::default_helper_port() { return 57321; }

Status helper_services_check(const HelperServices& services) {
    const char* missing = !services.proxy            ? "proxy"
                          : !services.claude         ? "claude"
                          : !services.channel_picker ? "channel_picker"
                                                     : nullptr;
    if (missing) return fail(std::string("helper service not provided: ") + missing);
    return Status{};
}

std::filesystem::path codex_home_fallback() {
    if (auto home = settings::codex_home_dir()) return *home;
    auto folders = platform::known_folders();
    return (folders ? folders->profile : std::filesystem::path()) / ".codex";
}

}  // namespace vv::helper
