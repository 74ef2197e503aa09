#include <gtest/gtest.h>

#include <random>

#include "launcher/command_line.h"
#include "testlib/fixtures.h"

namespace vv::launcher {
namespace {

using testlib::TempDir;

// The Windows command-line parser's rules for one argument string, as the
// reference the quoting must satisfy.
std::vector<std::string> windows_split(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            size_t n = 0;
            while (i < line.size() && line[i] == '\\') ++n, ++i;
            if (i < line.size() && line[i] == '"') {
                arg.append(n / 2, '\\');
                if (n % 2) {
                    arg += '"';
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(n, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        out.push_back(arg);
    }
    return out;
}

TEST(CommandLineTest, QuotingTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {R"(C:\no\blanks\)", R"(C:\no\blanks\)"},
        {R"(C:\Program Files\Codex\)", R"("C:\Program Files\Codex\\")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {"tab\there", "\"tab\there\""},
        {R"(back\\slash end\\)", R"("back\\slash end\\\\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(command_line_quote_arg(c.in), c.out) << c.in;
}

TEST(CommandLineTest, QuotingRoundTripsThroughTheWindowsParser) {
    std::mt19937 rng(7);
    const std::string alphabet = "ab\\\" \t";
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> args(1 + rng() % 3);
        for (auto& a : args) {
            size_t len = rng() % 8;
            for (size_t i = 0; i < len; ++i) a += alphabet[rng() % alphabet.size()];
        }
        std::string line = command_line_join(args);
        ASSERT_EQ(windows_split(line), args) << line;
    }
}

TEST(CommandLineTest, DebugAndInspectorFlags) {
    EXPECT_EQ(codex_debug_flags(9229),
              (CommandList{"--remote-debugging-port=9229", "--remote-allow-origins=http://127.0.0.1:9229"}));
    EXPECT_EQ(codex_inspect_flag(9229, 9329),
              (CommandList{"--remote-debugging-port=9229", "--remote-allow-origins=http://127.0.0.1:9229",
                           "--inspect=127.0.0.1:9329"}));
    EXPECT_EQ(codex_inspect_flag(9229, 0), codex_debug_flags(9229));
}

TEST(CommandLineTest, HostResolverRulesAreOneArgumentOfSixMappings) {
    std::string rules = codex_host_resolver_rules();
    ASSERT_TRUE(rules.starts_with("--host-resolver-rules=MAP featuregates.org 127.0.0.1,MAP "));
    EXPECT_EQ(std::count(rules.begin(), rules.end(), ','), 5);
    EXPECT_EQ(rules.find(", "), std::string::npos);
    EXPECT_TRUE(rules.ends_with("MAP chrome.cloudflare-dns.com 127.0.0.1"));
}

TEST(CommandLineTest, ExecutableAndOpenForms) {
    TempDir dir;
    testlib::write_text(dir / "ChatGPT.exe", "");
    auto exe = codex_command_exe_inspect(dir.path(), 9229, 9329);
    ASSERT_EQ(exe.size(), 4u);
    EXPECT_EQ(exe[0], (dir / "ChatGPT.exe").string());
    EXPECT_EQ(exe[3], "--inspect=127.0.0.1:9329");

    auto open = codex_command_macos(fs::path("/Applications/Codex.app"), 9229);
    EXPECT_EQ(open, (CommandList{"open", "-W", "-a", "/Applications/Codex.app", "--args",
                                 "--remote-debugging-port=9229", "--remote-allow-origins=http://127.0.0.1:9229"}));
}

TEST(CommandLineTest, OfficialStripTable) {
    struct Case {
        CommandList in, out;
    } cases[] = {
        // the open form loses the now trailing "--args"
        {{"open", "-W", "-a", "/A/Codex.app", "--args", "--remote-debugging-port=1", "--remote-allow-origins=x"},
         {"open", "-W", "-a", "/A/Codex.app"}},
        // the DevTools arguments go wherever they stand; rules stay
        {{"Codex.exe", "--inspect=127.0.0.1:2", "--host-resolver-rules=MAP a 127.0.0.1", "--remote-debugging-port=1"},
         {"Codex.exe", "--host-resolver-rules=MAP a 127.0.0.1"}},
        // nothing removed: a trailing "--args" stays
        {{"open", "--args"}, {"open", "--args"}},
        // the last element is kept when it is anything else
        {{"Codex.exe", "--remote-debugging-port=1", "--args-x"}, {"Codex.exe", "--args-x"}},
    };
    for (auto& c : cases) {
        codex_command_strip_for_official(c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(CommandLineTest, PackagedForm) {
    TempDir root;
    fs::path app = root / "WindowsApps" / "OpenAI.Codex_26.1.0.0_x64__2p2nqsd0c76g0" / "app";
    fs::create_directories(app);
    auto packaged = codex_command_packaged_inspect(app, 9229, 0);
    ASSERT_TRUE(packaged);
    EXPECT_EQ(packaged->app_user_model_id, "OpenAI.Codex_2p2nqsd0c76g0!App");
    EXPECT_EQ(packaged->arguments, "--remote-debugging-port=9229 --remote-allow-origins=http://127.0.0.1:9229");
    EXPECT_FALSE(packaged->process_id);
    EXPECT_FALSE(codex_command_packaged(root.path(), 9229));

    Packaged empty{"id", "", std::nullopt};
    packaged_arguments_append(empty, codex_host_resolver_rules());
    EXPECT_EQ(empty.arguments, "\"" + codex_host_resolver_rules() + "\"");
    packaged_arguments_append(empty, "x");
    EXPECT_TRUE(empty.arguments.ends_with("\" x"));
}

TEST(CommandLineTest, ChildEnvironmentSetsTheHomesAndRemovesTheSessionVariables) {
    platform::SpawnOptions o = codex_child_spawn_options();
    codex_child_env(o, "/p/home", "/p/data");
    EXPECT_EQ(o.set_env, (std::vector<std::pair<std::string, std::string>>{
                             {"CODEX_HOME", "/p/home"}, {"CODEX_ELECTRON_USER_DATA_PATH", "/p/data"}}));
    EXPECT_EQ(o.remove_env.size(), 6u);
    EXPECT_NE(std::find(o.remove_env.begin(), o.remove_env.end(), "CODEX_THREAD_ID"), o.remove_env.end());
    EXPECT_EQ(o.stdout_mode, platform::ChildStream::Null);
    EXPECT_EQ(o.stderr_mode, platform::ChildStream::Null);
    EXPECT_EQ(o.stdin_mode, platform::ChildStream::Inherit);
}

}  // namespace
}  // namespace vv::launcher
