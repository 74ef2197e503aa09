#include "support/corrupt_file.h"

#include <fmt/format.h>

#include "common/json.h"
#include "common/time.h"
#include "platform/fs.h"
#include "support/event_log.h"

namespace vv::support {

Result<std::filesystem::path> set_corrupt_file_aside(const std::filesystem::path& file, std::string_view event) {
    std::filesystem::path aside = file;
    aside += fmt::format(".corrupt-{}", timefmt::now_unix_ms());
    auto moved = platform::rename_path(file, aside);
    (void)log_event(event, Json{{"path", platform::display(file)},
                                {"moved_to", moved ? Json(platform::display(aside)) : Json(nullptr)}});
    if (!moved) return std::unexpected(std::move(moved.error()));
    return aside;
}

}  // namespace vv::support
