// Process entry of vandrel-vivaze.
#include <cstdio>

#include <fmt/format.h>

#include "platform/fs.h"
#include "support/event_log.h"
#include "support/paths.h"

int main(int, char**) {
    auto dir = vv::support::app_data_dir();
    if (!dir) {
        fmt::print(stderr, "{}\n", dir.error().user_text());
        return 1;
    }
    (void)vv::support::log_event("launcher.start", {{"data_dir", vv::platform::display(*dir)}});
    fmt::print("data directory: {}\n", vv::platform::display(*dir));
    return 0;
}
