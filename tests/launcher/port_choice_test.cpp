// The ports of a launch: the command line's kept or refused with the holder
// named, the program's own moved with a logged event.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "launcher/port_choice.h"
#include "platform/loopback.h"
#include "testlib/fixtures.h"

namespace vv::launcher {
namespace {

TEST(PortChoice, KeptMovedOrRefused) {
    testlib::ScopedHome home;
    struct Case {
        const char* name;
        PortOrigin origin;
        std::uint16_t free;  // what the probe answers for 9229
        std::optional<PortHolder> holder;
        std::optional<std::uint16_t> port;
        const char* message;
        const char* logged;
    };
    const Case cases[] = {
        {"a free port from the command line", PortOrigin::CommandLine, 9229, std::nullopt, 9229, "", ""},
        {"a free port of the program's", PortOrigin::Chosen, 9229, std::nullopt, 9229, "", ""},
        {"the program's busy port moves", PortOrigin::Chosen, 40123, PortHolder{"nc", 77}, 40123, "",
         "] option=--debug-port requested=9229 port=40123 holder_pid=77 holder=nc"},
        {"a busy port from the command line", PortOrigin::CommandLine, 40123, PortHolder{"nc", 77}, std::nullopt,
         "命令行指定的端口 9229 已被「nc」(pid 77) 占用，无法启动；请结束该程序，或用 --debug-port 换一个端口后重试", ""},
        {"its holder unknown", PortOrigin::CommandLine, 40123, std::nullopt, std::nullopt,
         "命令行指定的端口 9229 已被其他程序占用，无法启动；请结束该程序，或用 --debug-port 换一个端口后重试", ""},
    };
    for (const auto& c : cases) {
        testlib::write_text(home.data_dir() / "vandrel-vivaze.log", "");
        PortProbes probes;
        probes.free_port_near = [&c](std::uint16_t) { return c.free; };
        probes.holder_of = [&c](std::uint16_t) { return c.holder; };
        auto chosen = launcher_port_choose("--debug-port", 9229, c.origin, probes);
        if (c.port) {
            ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().message();
            EXPECT_EQ(*chosen, *c.port) << c.name;
        } else {
            ASSERT_FALSE(chosen) << c.name;
            EXPECT_EQ(chosen.error().message(), c.message) << c.name;
        }
        std::string log = testlib::read_text(home.data_dir() / "vandrel-vivaze.log");
        if (*c.logged) {
            EXPECT_NE(log.find("launcher.port_moved [src/launcher/port_choice.cpp"), std::string::npos) << c.name;
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
        }
        else
            EXPECT_EQ(log.find("launcher.port_moved"), std::string::npos) << c.name;
    }
}

TEST(PortChoice, TheRealHolderIsNamed) {
    testlib::ScopedHome home;
    auto held = platform::TcpListener::bind_ipv4_loopback(0);
    ASSERT_TRUE(held);
    auto refused = launcher_port_choose("--helper-port", held->port(), PortOrigin::CommandLine);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(fmt::format("(pid {})", ::getpid())), std::string::npos)
        << refused.error().message();
}

}  // namespace
}  // namespace vv::launcher
