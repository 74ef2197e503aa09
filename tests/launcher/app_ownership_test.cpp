// Whose listener a DevTools port has: the launched app (or a process of the
// Codex app directory) gets the page bridge, anything else does not.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "launcher/app_ownership.h"
#include "launcher/fake_services.h"
#include "platform/loopback.h"

namespace vv::launcher {
namespace {

ProcessSnapshotEntry entry(std::uint32_t pid, std::uint32_t parent, std::string image, std::string path) {
    ProcessSnapshotEntry e;
    e.pid = pid;
    e.parent_pid = parent;
    e.image_name = std::move(image);
    if (!path.empty()) e.image_path = std::move(path);
    return e;
}

const std::vector<ProcessSnapshotEntry> kSnapshot = {
    entry(1, 0, "init", "/sbin/init"),
    entry(100, 1, "vandrel-vivaze", "/opt/vv/vandrel-vivaze"),
    entry(200, 100, "ChatGPT.exe", "/opt/Codex/app/ChatGPT.exe"),
    entry(201, 200, "chromium", "/usr/lib/chromium/chromium"),
    entry(300, 1, "nc", "/usr/bin/nc"),
    entry(500, 501, "a", "/usr/bin/a"),
    entry(501, 500, "b", "/usr/bin/b"),
    entry(600, 1, "", ""),  // another user's: no image to be read
};

TEST(AppOwnership, WhoseListenerThePortHas) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> listener;
        std::uint32_t launched;
        std::optional<fs::path> app_dir;
        ListenerVerdict verdict;
    };
    const Case cases[] = {
        {"nobody listens", std::nullopt, 200, std::nullopt, ListenerVerdict::Nobody},
        {"the launched child", 200, 200, std::nullopt, ListenerVerdict::App},
        {"a descendant of the child", 201, 200, std::nullopt, ListenerVerdict::App},
        {"another program", 300, 200, fs::path("/opt/Codex/app"), ListenerVerdict::Foreign},
        {"no launch: a process of the app directory", 201, 0, fs::path("/opt/codex/APP/"), ListenerVerdict::App},
        {"no launch: another directory", 201, 0, fs::path("/opt/Codex/ap"), ListenerVerdict::Foreign},
        {"parents in a loop", 500, 200, fs::path("/opt/Codex/app"), ListenerVerdict::Foreign},
        {"a process that cannot be seen", 600, 200, std::nullopt, ListenerVerdict::Unknown},
        {"a listener gone from the snapshot", 999, 200, std::nullopt, ListenerVerdict::Unknown},
    };
    for (const auto& c : cases) {
        ListenerOwner owner = devtools_listener_owner_of(kSnapshot, c.listener, c.launched, c.app_dir);
        EXPECT_EQ(owner.verdict, c.verdict) << c.name;
    }
    EXPECT_EQ(devtools_listener_owner_of(kSnapshot, 300, 200, std::nullopt).image, "nc");
}

TEST(AppOwnership, TheCheckNamesAForeignHolder) {
    auto listener = platform::TcpListener::bind_ipv4_loopback(0);
    ASSERT_TRUE(listener) << listener.error().message();
    FakeServices services;
    LauncherProcessState state(std::nullopt, services.make());
    auto refused = devtools_port_owner_check(state, listener->port());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(fmt::format("DevTools port {} is held by ", listener->port())),
              std::string::npos)
        << refused.error().message();
    EXPECT_NE(refused.error().message().find(fmt::format("(pid {})", ::getpid())), std::string::npos);
    // This process as the launched one: its listener is the app's.
    state.launched_pid.store(static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(devtools_port_owner_check(state, listener->port()));
    std::uint16_t silent = listener->port();
    listener->close();
    state.launched_pid.store(0);
    EXPECT_TRUE(devtools_port_owner_check(state, silent));
}

}  // namespace
}  // namespace vv::launcher
