#include "platform/opener.h"

#include <fmt/format.h>

#include "platform/process.h"

namespace vv::platform {

Status open_with_desktop(std::string_view target, std::chrono::milliseconds limit) {
    if (target.empty()) return fail("nothing to open");
    if (target.front() == '-') return fail(fmt::format("refusing to open a target that reads as an option: {}", target));
    SpawnOptions options;
    options.stdout_mode = ChildStream::Null;
    options.stderr_mode = ChildStream::Null;
    auto child = ChildProcess::start("xdg-open", {std::string(target)}, options);
    if (!child) return std::unexpected(std::move(child.error()).context("cannot start xdg-open"));
    auto status = child->wait_for(limit);
    if (!status) return std::unexpected(std::move(status.error()));
    if (*status && !(*status)->success())
        return fail(fmt::format("xdg-open returned {}", (*status)->code ? *(*status)->code : 128 + (*status)->signal.value_or(0)));
    return {};
}

}  // namespace vv::platform
