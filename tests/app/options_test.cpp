// The command line: the whole-argument scan, values consumed even when they
// look like flags, ports from the environment and the test instance.
#include <gtest/gtest.h>

#include "app/options.h"
#include "settings/settings.h"
#include "support/paths.h"
#include "testlib/fixtures.h"
#include "testlib/settings_store.h"

namespace vv::app {
namespace {

using testlib::ScopedHome;

LauncherOptions parse(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "/opt/vv/vandrel-vivaze");
    return launcher_options_parse(*testlib::relay_rules_store(), rest);
}

TEST(LauncherOptions, PortTable) {
    ScopedHome home;
    // Whether a port came from the command line: such a port is kept or the start fails.
    constexpr bool given = true;
    struct Case {
        std::vector<std::string> args;
        std::uint16_t debug, helper;
        bool debug_given = false, helper_given = false;
    } cases[] = {
        {{}, 9229, 57321},
        {{"--debug-port", "65536"}, 9229, 57321},
        {{"--debug-port", "99999"}, 9229, 57321},
        {{"--debug-port", "+80"}, 80, 57321, given},
        {{"--debug-port", "-80"}, 9229, 57321},
        {{"--debug-port", "+"}, 9229, 57321},
        {{"--debug-port", " 80"}, 9229, 57321},
        {{"--debug-port", ""}, 9229, 57321},
        {{"--debug-port", "0"}, 0, 57321, given},
        {{"--helper-port", "00080"}, 9229, 80, false, given},
        // the flag after --debug-port is its (invalid) value; 5000 is then skipped
        {{"--debug-port", "--helper-port", "5000"}, 9229, 57321},
        {{"--debug-port", "9300", "--debug-port", "x"}, 9300, 57321, given},
        {{"--debug-port", "9300", "--debug-port", "9400"}, 9400, 57321, given},
        {{"--helper-port"}, 9229, 57321},
        {{"--Debug-Port", "80", "--debug-port=81"}, 9229, 57321},
    };
    auto origin = [](bool from_command_line) {
        return from_command_line ? launcher::PortOrigin::CommandLine : launcher::PortOrigin::Chosen;
    };
    for (const auto& c : cases) {
        auto o = parse(c.args);
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(o.debug_port, c.debug) << label;
        EXPECT_EQ(o.helper_port, c.helper) << label;
        EXPECT_EQ(o.debug_port_origin, origin(c.debug_given)) << label;
        EXPECT_EQ(o.helper_port_origin, origin(c.helper_given)) << label;
        EXPECT_FALSE(o.client_profile) << label;
    }
}

TEST(LauncherOptions, DefaultsAndAppPath) {
    ScopedHome home;
    auto o = parse({});
    EXPECT_EQ(o.status_path, home.data_dir() / "latest-status.json");
    EXPECT_FALSE(o.app_path);

    EXPECT_FALSE(parse({"--app-path", "   "}).app_path);
    EXPECT_EQ(parse({"--app-path", "  /a/b  "}).app_path, fs::path("/a/b"));
    EXPECT_EQ(parse({"--app-path", "/a", "--app-path", "/b"}).app_path, fs::path("/b"));
    // A value is consumed even when it looks like a flag.
    EXPECT_EQ(parse({"--app-path", "--helper-only"}).app_path, fs::path("--helper-only"));
}

TEST(LauncherOptions, ClientProfileReplacesStatusPathButNotPorts) {
    ScopedHome home;
    auto s = settings::settings_default();
    settings::CodexClientProfile p;
    p.appPath = "/apps/Codex-B";
    p.codexHome = home.path() / "codex-b";
    p.debugPort = 9400;
    p.helperPort = 58000;
    p.activeSelection = settings::ActiveSelection::relay("r1");
    s.codexClientProfiles.push_back(p);
    ASSERT_TRUE(testlib::relay_rules_store()->save(*support::settings_file_path(), s));

    auto o = parse({"--app-path", "/apps/codex-b/", "--debug-port", "9500"});
    ASSERT_TRUE(o.client_profile);
    EXPECT_EQ(o.client_profile->helperPort, 58000);
    EXPECT_EQ(o.client_profile->activeSelection, settings::ActiveSelection::relay("r1"));
    EXPECT_EQ(o.status_path, home.path() / "codex-b" / "tmp" / "launch-status.json");
    EXPECT_EQ(o.debug_port, 9500);

    auto none = parse({"--app-path", "/apps/other"});
    EXPECT_FALSE(none.client_profile);
    EXPECT_EQ(none.status_path, home.data_dir() / "latest-status.json");
}

TEST(LauncherOptions, BrokenTestInstanceGivesItsFallbackPorts) {
    ScopedHome home;
    testlib::TempDir root;
    testlib::ScopedEnv inst("VANDREL_TEST_INSTANCE_ROOT", root.path().string());
    testlib::write_text(root / "codex-instance.json", "{ not json");
    auto o = parse({"--debug-port", "9300"});
    EXPECT_EQ(o.debug_port, 9239);
    EXPECT_EQ(o.helper_port, 57331);
    // The instance's port is its own choice, not the command line's: it may move.
    EXPECT_EQ(o.debug_port_origin, launcher::PortOrigin::Chosen);
}

TEST(LauncherOptions, ProfileCopyKeepsSelectionTextOnlyWhereItBelongs) {
    settings::CodexClientProfile p;
    p.appPath = "/a";
    p.activeSelection = settings::ActiveSelection::official_live();
    p.activeSelection.profileId = "stray";
    auto c = codex_client_paths_from_profile(p);
    EXPECT_EQ(c.activeSelection, settings::ActiveSelection::official_live());
    p.activeSelection = settings::ActiveSelection::relay("keep");
    EXPECT_EQ(codex_client_paths_from_profile(p).activeSelection.profileId, "keep");
}

TEST(LauncherOptions, FlagsAreWholeArguments) {
    std::vector<std::string> args{"prog", "--app-path", "--helper-only"};
    EXPECT_TRUE(args_have_flag(args, "--helper-only"));
    EXPECT_FALSE(args_have_flag({"prog", "--Helper-Only", "--helper-only=1"}, "--helper-only"));
}

}  // namespace
}  // namespace vv::app
