// Plain answers of the helper's neighbours: what a server built without the
// application's implementations answers.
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

Result<Json> ClaudeService::targets_resolve() { return fail("Claude 集成尚未接入"); }

Result<Json> ClaudeService::connection_describe(const Json&, const std::string&) {
    return fail("Claude 集成尚未接入");
}

boost::asio::awaitable<Result<std::optional<Json>>> ClaudeService::mcp_serve(const SharedBody&, const Json&) {
    co_return fail("Claude 集成尚未接入");
}

boost::asio::awaitable<Status> ClaudeService::native_route(ClaudeWriter&, SharedBody&, const Json&) {
    co_return fail("Claude 集成尚未接入");
}

LocalServiceInputs StatusSource::inputs(const std::optional<ClientPaths>& paths) {
    LocalServiceInputs in;
    if (auto file = helper_failure_file_path(paths)) in.last_error = helper_failure_read(*file);
    if (paths) {
        in.launch_failure = launch_status_failure_message(paths->codex_home / "tmp" / "launch-status.json");
    } else if (auto dir = support::app_data_dir()) {
        if (auto m = launch_status_failure_message(*dir / "latest-status.json")) in.launch_failure = text::trimmed(*m);
    }
    return in;
}

std::uint16_t StatusSource::default_helper_port() { return 57321; }

boost::asio::awaitable<Result<Json>> ChannelPicker::options(bool) { co_return fail("渠道选择服务尚未接入"); }

boost::asio::awaitable<Result<Json>> ChannelPicker::stats(const Json&) { co_return fail("渠道选择服务尚未接入"); }

std::filesystem::path codex_home_fallback() {
    if (auto home = settings::codex_home_dir()) return *home;
    auto folders = platform::known_folders();
    return (folders ? folders->profile : std::filesystem::path()) / ".codex";
}

}  // namespace vv::helper
