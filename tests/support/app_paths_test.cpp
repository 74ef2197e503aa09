#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "app/guard_port.h"
#include "settings/client_profiles.h"
#include "support/app_paths.h"
#include "testlib/fixtures.h"

namespace vv::support {
namespace {

using app::launcher_guard_port_for_instance;
using settings::settings_apply_client_profile_selection;
using settings::settings_find_client_profile;

using namespace std::chrono_literals;
using testlib::read_text;
using testlib::ScopedEnv;
using testlib::ScopedHome;
using testlib::TempDir;
using testlib::write_text;

// ---- pure text rules ------------------------------------------------------------------

TEST(AppPathsNormalize, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/app", "/app"},                 // four characters stay
        {"C:\\Codex\\APP\\\\", "c:/codex"},
        {"///", "/"},                     // never below one character
        {"  C:\\Programs\\Codex\\app\\ ", "c:/programs/codex"},
        {"x/app/app", "x/app"},           // one "/app" only
        {"x/application", "x/application"},
        {"", ""},
        {"a/", "a"},
        {"\u3000D:\\Tools\\Codex\u00a0", "d:/tools/codex"},  // Unicode white space trimmed
        {"C:\\Users\\\u0130", "c:/users/i\u0307"},          // full lower-casing: İ becomes two code points
        {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"},       // final sigma
    };
    for (const auto& c : cases) EXPECT_EQ(app_paths_normalize(c.in), c.out) << c.in;
    EXPECT_TRUE(app_paths_same_app("C:\\Programs\\Codex\\app\\", "c:/programs/codex"));
    EXPECT_FALSE(app_paths_same_app("C:\\Programs\\Codex2", "c:/programs/codex"));
}

TEST(AppPathsExeName, Table) {
    for (const char* yes : {"ChatGPT", "chatgpt", "codex-launcher", "codex.exe", "CODEX.EXE", "Codex.exe", "ChatGPT.exe",
                            "chatGPT.EXE"})
        EXPECT_TRUE(app_paths_is_codex_exe_name(yes)) << yes;
    for (const char* no : {"CHATGPT", "Chatgpt", "Codex-Launcher", "codex", "codex.exe.bak", "", "Codex.app"})
        EXPECT_FALSE(app_paths_is_codex_exe_name(no)) << no;
}

TEST(AppPathsPackageFolder, NamesTable) {
    struct Case {
        const char* name;
        const char* family;  // nullptr: not a package folder
        const char* version;
        const char* publisher;
    } cases[] = {
        {"OpenAI.Codex_1.2.3.0_x64__abc123xyz", "OpenAI.Codex", "1.2.3.0", "abc123xyz"},
        // The first family matches the start, but "B" is not "_".
        {"OpenAI.CodexBeta_1.0.0.0_x64__abc", "OpenAI.CodexBeta", "1.0.0.0", "abc"},
        {"openai.codex_1_neutral__p", "OpenAI.Codex", "1", "p"},  // ASCII letter case ignored
        {"OpenAI.Codex_1_a__b__c", "OpenAI.Codex", "1", "c"},     // publisher after the last "__"
        {"OpenAI.Codex_1_x64__", "OpenAI.Codex", "1", ""},
        {"OpenAI.Codex__x64__p", "OpenAI.Codex", "", "p"},
        {"OpenAI.Codex_1.2.3.0_x64_abc", nullptr, "", ""},  // no "__"
        {"OpenAI.Codex_1.2.3.0", nullptr, "", ""},
        {"OpenAI.Codex", nullptr, "", ""},
        {"OpenAI.CodexNext_1_x__p", nullptr, "", ""},
        {"Other.App_1_x__p", nullptr, "", ""},
    };
    for (const auto& c : cases) {
        auto pkg = app_paths_package_of_dir(c.name);
        if (!c.family) {
            EXPECT_FALSE(pkg) << c.name;
            continue;
        }
        ASSERT_TRUE(pkg) << c.name;
        EXPECT_EQ(pkg->family->name, c.family) << c.name;
        EXPECT_EQ(pkg->version, c.version) << c.name;
        EXPECT_EQ(pkg->publisher_id, c.publisher) << c.name;
    }
}

TEST(AppPathsPackageFolder, FolderOfAPathTable) {
    struct Case {
        const char* path;
        std::optional<std::string> folder;
    } cases[] = {
        {"C:\\WindowsApps\\OpenAI.Codex_1_x__p\\app\\", "OpenAI.Codex_1_x__p"},
        {"/w/OpenAI.Codex_1_x__p/APP", "OpenAI.Codex_1_x__p"},
        {"/w/OpenAI.Codex_1_x__p", "OpenAI.Codex_1_x__p"},
        {"/a//b//", "b"},
        {"/a/app/app", "app"},  // only one "app" is skipped
        {"app", std::nullopt},
        {"", std::nullopt},
        {"//", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app_paths_package_folder_name(c.path), c.folder) << c.path;
}

TEST(AppPathsPackageVersion, KeysCompareAsNumbers) {
    auto key = [](const char* v) { return app_paths_package_version(v); };
    EXPECT_EQ(key("1.305.950.0"), (VersionKey{1, 305, 950, 0}));
    EXPECT_GT(*key("1.305.950.0"), *key("1.40.1.0"));
    EXPECT_LT(*key("1.2"), *key("1.2.0"));  // a prefix sorts first
    EXPECT_EQ(key("+1.+2"), (VersionKey{1, 2}));
    EXPECT_EQ(key("4294967295"), (VersionKey{4294967295u}));
    for (const char* bad : {"1.2b", "", "1..2", "4294967296", "-1", " 1", "1.", "+"}) EXPECT_FALSE(key(bad)) << bad;
}

TEST(AppPathsUserModelId, FromThePackageFolder) {
    struct Case {
        const char* dir;
        std::optional<std::string> id;
    } cases[] = {
        {"/w/OpenAI.CodexBeta_1.0.0.0_x64__abc/app", "OpenAI.CodexBeta_abc!App"},
        {"/w/openai.codex_1_x64__Pub", "OpenAI.Codex_Pub!App"},  // the family name as the table writes it
        {"/w/OpenAI.Codex_1.0.0.0_x64_abc", std::nullopt},
        {"/w/OpenAI.Codex_1_x64__", std::nullopt},
        {"/home/ann/Programs/Codex", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app_paths_app_user_model_id(c.dir), c.id) << c.dir;
}


TEST(GuardPortFromEnv, RulesInOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> guard, launcher, offset, user;
        std::uint16_t port;
    } cases[] = {
        {"nothing set", {}, {}, {}, {}, 57320},
        {"guard port", "1234", "999", "5", "ann", 1234},
        {"plus sign and zero", "+0", {}, {}, {}, 0},
        {"highest", "65535", {}, {}, {}, 65535},
        {"too high skips to the offset", "65536", "999", "5", {}, 57325},
        {"blank inside", " 80", {}, {}, {}, 57320},
        {"minus", "-1", {}, {}, {}, 57320},
        {"empty", "", "999", {}, {}, 57320},
        {"unparsable first does not try the second", "abc", "999", "5", {}, 57325},
        {"not Unicode: the second takes its place", "\xff", "999", {}, {}, 999},
        {"second alone", {}, "+42", {}, {}, 42},
        {"offset wraps", {}, {}, "10000", {}, 1784},
        {"offset not a number", {}, {}, "x", "ann", 57637},  // 97+110+110 = 317
        {"user name bytes", {}, {}, {}, "\u5f20\u4e09", static_cast<std::uint16_t>(57320 + (0xe5 + 0xbc + 0xa0 + 0xe4 + 0xb8 + 0x89) % 1000)},
        {"empty user name", {}, {}, {}, "", 57320},
        {"user name not Unicode", {}, {}, {}, "\xfe", 57320},
    };
    for (const auto& c : cases) {
        ScopedEnv a("TARNWICK_GUARD_PORT", c.guard), b("TARNWICK_LAUNCHER_GUARD_PORT", c.launcher),
            o("TARNWICK_GUARD_PORT_OFFSET", c.offset), u("USERNAME", c.user);
        EXPECT_EQ(app::guard_port_from_env(), c.port) << c.name;
    }
    // A long user name: the byte sum wraps at 65536 before the modulo 1000.
    ScopedEnv a("TARNWICK_GUARD_PORT", std::nullopt), b("TARNWICK_LAUNCHER_GUARD_PORT", std::nullopt),
        o("TARNWICK_GUARD_PORT_OFFSET", std::nullopt), u("USERNAME", std::string(1000, 'z'));
    EXPECT_EQ(app::guard_port_from_env(), 57320 + (122000 % 65536) % 1000);
}

// ---- fake installations ----------------------------------------------------------------

void touch(const fs::path& p) { write_text(p, "x"); }

void write_script(const fs::path& p, const std::string& body) {
    write_text(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
}

// A machine of the test's own: its home (no test instance), no WindowsApps
// roots, no LOCALAPPDATA, and a PATH with only the test's fake programs.
class FakeMachine : public ::testing::Test {
protected:
    ScopedHome home;
    TempDir tree;
    ScopedEnv program_files{"ProgramFiles", std::nullopt};
    ScopedEnv program_w6432{"ProgramW6432", std::nullopt};
    ScopedEnv local_app_data{"LOCALAPPDATA", std::nullopt};
    ScopedEnv path{"PATH", (tree / "bin").string()};

    fs::path root(const char* name) {
        fs::create_directories(tree / name / "WindowsApps");
        return tree / name / "WindowsApps";
    }
    // A fake PowerShell that records its arguments, one per line, and then runs `body`.
    void fake_powershell(const std::string& body) {
        write_script(tree / "bin/powershell",
                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (tree / "argv.txt").string() + "\"\n" + body);
    }
};

TEST_F(FakeMachine, NewestPackageWinsByNumericVersion) {
    ScopedEnv pf("ProgramFiles", (tree / "pf").string());
    fs::path wa = root("pf");
    touch(wa / "OpenAI.Codex_1.305.950.0_x64__abc/app/ChatGPT.exe");
    touch(wa / "OpenAI.Codex_1.40.1.0_x64__abc/app/ChatGPT.exe");
    touch(wa / "OpenAI.CodexBeta_1.0.0.0_x64__abc/ChatGPT.exe");    // executable in the package folder
    touch(wa / "OpenAI.Codex_1.2b_x64__abc/app/ChatGPT.exe");        // no version key
    touch(wa / "OpenAI.Codex_9.9.9.9_x64_abc/app/ChatGPT.exe");      // not a package folder
    fs::create_directories(wa / "OpenAI.Codex_50.0.0.0_x64__abc");   // neither app nor executable
    touch(tree / "elsewhere/OpenAI.Codex_99.0.0.0_x64__abc/app/ChatGPT.exe");
    fs::create_directory_symlink(tree / "elsewhere/OpenAI.Codex_99.0.0.0_x64__abc",
                                 wa / "OpenAI.Codex_99.0.0.0_x64__abc");  // links do not count
    touch(wa / "OpenAI.Codex_60.0.0.0_x64__abc");                       // a file, not a folder

    auto newest = app_paths_newest_package_in_root(wa);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->app_dir, wa / "OpenAI.Codex_1.305.950.0_x64__abc/app");
    EXPECT_EQ(app_paths_discover_codex_app(std::nullopt), wa / "OpenAI.Codex_1.305.950.0_x64__abc/app");
    EXPECT_EQ(app_paths_app_version(newest->app_dir), "1.305.950.0");
    EXPECT_EQ(app_paths_app_user_model_id(newest->app_dir), "OpenAI.Codex_abc!App");
    EXPECT_FALSE(fs::exists(tree / "argv.txt"));  // PowerShell was not asked
}

TEST_F(FakeMachine, TiesGoToTheLastListedAndToTheLaterRoot) {
    ScopedEnv pf("ProgramFiles", (tree / "a").string());
    ScopedEnv pw("ProgramW6432", (tree / "b").string());
    fs::path a = root("a"), b = root("b");
    // Same key 1.0 in one root: names sort "OpenAI.CodexBeta_..." before "OpenAI.Codex_...", the last wins.
    touch(a / "OpenAI.CodexBeta_1.0_x64__p/ChatGPT.exe");
    touch(a / "OpenAI.Codex_1.0_x64__p/ChatGPT.exe");
    EXPECT_EQ(app_paths_newest_package_in_root(a)->app_dir, a / "OpenAI.Codex_1.0_x64__p");
    // 1.2.0 is newer than 1.2.
    touch(b / "OpenAI.Codex_1.2.0_x64__p/Codex.exe");
    touch(b / "OpenAI.Codex_1.2_x64__p/codex.exe");
    EXPECT_EQ(app_paths_newest_package_in_root(b)->app_dir, b / "OpenAI.Codex_1.2.0_x64__p");
    // Across roots (sorted: a before b) a later root wins a tie.
    touch(a / "OpenAI.Codex_1.2.0_x64__q/ChatGPT.exe");
    EXPECT_EQ(app_paths_find_packaged_app(), b / "OpenAI.Codex_1.2.0_x64__p");

    auto roots = app_paths_windows_apps_roots();
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[0], fs::path("/Program Files/WindowsApps"));
    EXPECT_EQ(roots[1], a);
    EXPECT_EQ(roots[2], b);
}

TEST_F(FakeMachine, RootsWithoutDuplicatesOrRelativeValues) {
    ScopedEnv pf("ProgramFiles", (tree / "x").string());
    ScopedEnv pw("ProgramW6432", (tree / "x").string());
    EXPECT_EQ(app_paths_windows_apps_roots().size(), 2u);
    ScopedEnv pf2("ProgramFiles", "");
    ScopedEnv pw2("ProgramW6432", "relative");
    EXPECT_EQ(app_paths_windows_apps_roots(), std::vector<fs::path>{"/Program Files/WindowsApps"});
}

TEST_F(FakeMachine, PowerShellIsAskedWithTheFixedCommandAndItsFirstNonBlankLineUsed) {
    touch(tree / "installed/OpenAI.Codex_2.0.0.0_x64__pub/app/ChatGPT.exe");
    fake_powershell("printf '\\n   \\r\\n  " + (tree / "installed/OpenAI.Codex_2.0.0.0_x64__pub").string() +
                    "  \\r\\nignored\\n'\n");
    auto found = app_paths_discover_codex_app(std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, tree / "installed/OpenAI.Codex_2.0.0.0_x64__pub/app");
    EXPECT_EQ(read_text(tree / "argv.txt"),
              "-NoProfile\n-ExecutionPolicy\nBypass\n-Command\n"
              "$names=@('OpenAI.Codex','OpenAI.CodexBeta'); Get-AppxPackage | Where-Object { $names -contains "
              "$_.Name } | Sort-Object Version -Descending | Select-Object -First 1 -ExpandProperty InstallLocation\n");
}

TEST_F(FakeMachine, PowerShellFailingSilentOrMissingGivesNothing) {
    ScopedEnv local("LOCALAPPDATA", (tree / "local").string());
    touch(tree / "local/Programs/Codex/Codex.exe");
    touch(tree / "installed/OpenAI.Codex_2.0.0.0_x64__pub/app/ChatGPT.exe");
    const std::string location = (tree / "installed/OpenAI.Codex_2.0.0.0_x64__pub").string();
    struct Case {
        const char* name;
        std::optional<std::string> script;
    } cases[] = {
        {"exits 1 after printing", "echo " + location + "\nexit 1\n"},
        {"prints nothing", "exit 0\n"},
        {"prints only blanks", "printf '  \\n\\r\\n'\n"},
        {"no powershell", std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(tree / "bin/powershell");
        if (c.script) fake_powershell(*c.script);
        EXPECT_EQ(app_paths_packaged_app_lookup(5s), std::nullopt) << c.name;
        // The discovery goes on to the per-user install.
        EXPECT_EQ(app_paths_discover_codex_app(std::nullopt), tree / "local/Programs/Codex") << c.name;
    }
}

TEST_F(FakeMachine, HangingPowerShellHitsTheTimeLimit) {
    fake_powershell("echo /somewhere\n/bin/sleep 30\n");
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(app_paths_packaged_app_lookup(300ms), std::nullopt);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 300ms);
    // The limit, not the end of PowerShell, ended the lookup.
    auto log = testlib::read_text(home.data_dir() / "vandrel-vivaze.log");
    EXPECT_NE(log.find("app_paths.packaged_lookup_failed"), std::string::npos) << log;
    EXPECT_NE(log.find("did not finish within 300 ms"), std::string::npos) << log;
}

TEST_F(FakeMachine, PerUserInstallsFirstPassNeedsAnExactlyNamedFile) {
    ScopedEnv local("LOCALAPPDATA", (tree / "local").string());
    fs::path base = tree / "local";
    touch(base / "Programs/Codex/codex.exe");                 // wrong spelling for the first pass
    fs::create_directories(base / "Programs/Codex/Codex.exe");  // a folder does not count
    fs::create_directories(base / "Programs/OpenAI/Codex");
    fs::create_symlink(base / "Programs/Codex/codex.exe", base / "Programs/OpenAI/Codex/ChatGPT.exe");  // nor a link
    touch(base / "OpenAI/Codex/bin/codex-launcher");
    EXPECT_EQ(app_paths_find_installed_app(), base / "OpenAI/Codex/bin");

    touch(base / "Programs/OpenAI/Codex/Codex.exe");
    EXPECT_EQ(app_paths_find_installed_app(), base / "Programs/OpenAI/Codex");
}

TEST_F(FakeMachine, PerUserInstallsSecondPassNeedsTheExecutable) {
    ScopedEnv local("LOCALAPPDATA", (tree / "local").string());
    fs::path base = tree / "local";
    fs::create_directories(base / "OpenAI/Codex/bin");  // an empty folder: its Codex.exe is missing
    EXPECT_EQ(app_paths_find_installed_app(), std::nullopt);
    touch(base / "OpenAI/Codex/Codex.exe");
    EXPECT_EQ(app_paths_find_installed_app(), base / "OpenAI/Codex");
    ScopedEnv unset("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(app_paths_find_installed_app(), std::nullopt);
    ScopedEnv relative("LOCALAPPDATA", "local");
    EXPECT_EQ(app_paths_find_installed_app(), std::nullopt);
}

TEST_F(FakeMachine, WhatAPathStandsFor) {
    fs::path base = tree / "p";
    touch(base / "plain/Codex.exe");
    touch(base / "nested/app/ChatGPT.exe");
    fs::create_directories(base / "empty");
    touch(base / "tool.bin");
    touch(base / "OpenAI.Codex_1_x__p/ChatGPT");  // a package folder takes only the family's names
    struct Case {
        fs::path in;
        std::optional<fs::path> out;
    } cases[] = {
        {base / "plain/Codex.exe", base / "plain"},
        {base / "missing/ChatGPT.exe", base / "missing"},  // a known name: its folder, unchecked
        {base / "plain", base / "plain"},
        {base / "plain/", base / "plain/"},
        {base / "nested", base / "nested/app"},
        {base / "empty", base / "empty"},
        {base / "tool.bin", base},                         // an existing file: its folder
        {tree / "Nowhere.app", tree / "Nowhere.app"},      // a bundle, without looking
        {base / "missing", std::nullopt},
        {base / "OpenAI.Codex_1_x__p", base / "OpenAI.Codex_1_x__p"},  // exists, no family executable
        {fs::path(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app_paths_executable_in_dir(c.in), c.out) << c.in;
    EXPECT_EQ(app_paths_find_executable(base / "OpenAI.Codex_1_x__p"), std::nullopt);
    EXPECT_EQ(app_paths_find_executable(base / "empty"), std::nullopt);
}

TEST_F(FakeMachine, ExecutableToStart) {
    fs::path b = tree / "Codex.app";
    write_text(b / "Contents/Info.plist",
               "<plist><dict><key>CFBundleExecutable</key>\n  <string>  Codex Beta </string></dict></plist>");
    EXPECT_EQ(app_paths_app_executable(b), b / "Contents/MacOS/Codex Beta");
    write_text(b / "Contents/Info.plist", "<key>CFBundleExecutable</key><string>../../evil</string>");
    EXPECT_EQ(app_paths_app_executable(b), b / "Contents/MacOS/Codex");
    write_text(b / "Contents/Info.plist", "<key>CFBundleExecutable</key><string>a\\b</string>");
    EXPECT_EQ(app_paths_app_executable(b), b / "Contents/MacOS/Codex");

    fs::path pkg = tree / "OpenAI.CodexBeta_1_x__p/app";
    fs::create_directories(pkg);
    EXPECT_EQ(app_paths_app_executable(pkg), pkg / "ChatGPT.exe");
    touch(pkg / "codex.exe");
    EXPECT_EQ(app_paths_app_executable(pkg), pkg / "codex.exe");
    fs::create_directories(tree / "plain");
    EXPECT_EQ(app_paths_app_executable(tree / "plain"), tree / "plain/Codex.exe");
    touch(tree / "plain/codex-launcher");
    EXPECT_EQ(app_paths_app_executable(tree / "plain"), tree / "plain/codex-launcher");
}

TEST_F(FakeMachine, PlistStringIsReadNaively) {
    fs::path b = tree / "X.app";
    struct Case {
        const char* plist;
        std::optional<std::string> value;
    } cases[] = {
        {"<key>K</key><string>v1</string>", "v1"},
        {"<key>K</key><integer>1</integer><string>later</string>", "later"},
        {"<key>K</key><string>   </string>", std::nullopt},
        {"<key>K</key><string>open", std::nullopt},
        {"<key>Other</key><string>v</string>", std::nullopt},
        {"<key>K</key>", std::nullopt},
    };
    for (const auto& c : cases) {
        write_text(b / "Contents/Info.plist", c.plist);
        EXPECT_EQ(app_paths_plist_string(b, "K"), c.value) << c.plist;
    }
    EXPECT_EQ(app_paths_plist_string(tree / "Missing.app", "K"), std::nullopt);
}

TEST_F(FakeMachine, VersionOfAnApp) {
    fs::path b = tree / "Codex.app";
    write_text(b / "Contents/Info.plist",
               "<key>CFBundleVersion</key><string>2605</string><key>CFBundleShortVersionString</key><string>26.5</string>");
    EXPECT_EQ(app_paths_app_version(b), "26.5");
    write_text(b / "Contents/Info.plist", "<key>CFBundleVersion</key><string>2605</string>");
    EXPECT_EQ(app_paths_app_version(b), "2605");

    fs::path pkg = tree / "WA/OpenAI.Codex_26.305.950.0_x64__p";
    fs::create_directories(pkg / "app");
    EXPECT_EQ(app_paths_app_version(pkg / "app"), "26.305.950.0");
    EXPECT_EQ(app_paths_app_version(pkg / "app/sub"), "26.305.950.0");  // a package component higher up

    fs::create_directories(tree / "versions/26.305.1");
    EXPECT_EQ(app_paths_app_version(tree / "versions/26.305.1"), "26.305.1");
    fs::create_directory_symlink(tree / "versions/26.305.1", tree / "current");
    EXPECT_EQ(app_paths_app_version(tree / "current"), "26.305.1");  // the link's target decides

    write_text(tree / "plain/version", "  1.0.7\n");
    EXPECT_EQ(app_paths_app_version(tree / "plain"), "1.0.7");
    write_text(tree / "outer/version", "3.1");
    fs::create_directories(tree / "outer/app");
    EXPECT_EQ(app_paths_app_version(tree / "outer/app"), "3.1");  // "app" looks in its parent
    write_text(tree / "blank/version", " \n");
    EXPECT_EQ(app_paths_app_version(tree / "blank"), std::nullopt);
    EXPECT_EQ(app_paths_app_version(tree / "26"), std::nullopt);  // one run of digits is no version
}

TEST_F(FakeMachine, ResolveUsesTheGivenPathAloneThenTheSavedOneThenTheDiscovery) {
    ScopedEnv local("LOCALAPPDATA", (tree / "local").string());
    fs::path installed = tree / "local/Programs/Codex";
    touch(installed / "Codex.exe");
    ScopedEnv pf("ProgramFiles", (tree / "pf").string());
    touch(root("pf") / "OpenAI.Codex_1.0.0.0_x64__p/app/ChatGPT.exe");
    fs::path packaged = tree / "pf/WindowsApps/OpenAI.Codex_1.0.0.0_x64__p/app";
    fs::create_directories(tree / "saved-empty");

    // A given path that resolves to nothing gives nothing, even with a packaged copy installed.
    EXPECT_EQ(app_paths_resolve_codex_app(tree / "nope", "  " + installed.string()), std::nullopt);
    EXPECT_EQ(app_paths_resolve_codex_app(installed / "Codex.exe", std::nullopt), installed);
    EXPECT_EQ(app_paths_resolve_codex_app(std::nullopt, installed.string() + "/Codex.exe "), installed);
    EXPECT_EQ(app_paths_resolve_codex_app(std::nullopt, (tree / "saved-empty").string()), tree / "saved-empty");
    EXPECT_EQ(app_paths_resolve_codex_app(std::nullopt, (tree / "gone/ChatGPT.exe").string()), tree / "gone");
    EXPECT_EQ(app_paths_resolve_codex_app(std::nullopt, (tree / "gone").string()), packaged);
    EXPECT_EQ(app_paths_resolve_codex_app(std::nullopt, "   "), packaged);
    EXPECT_EQ(app_paths_resolve_codex_app(std::nullopt, std::nullopt), packaged);
}

TEST_F(FakeMachine, TestInstanceDecidesTheApp) {
    ScopedEnv local("LOCALAPPDATA", (tree / "local").string());
    touch(tree / "local/Programs/Codex/Codex.exe");
    fs::path root = home.data_dir() / "instances/codex-test";
    touch(root / "app/ChatGPT.exe");
    fs::create_directories(root / "home");
    fs::create_directories(root / "electron");
    write_text(home.data_dir() / "codex-instance.json",
               "{\"appPath\":\"" + (root / "app").string() + "\",\"codexHome\":\"" + (root / "home").string() +
                   "\",\"userDataPath\":\"" + (root / "electron").string() + "\",\"debugPort\":9339,\"helperPort\":57400}");
    EXPECT_EQ(app_paths_resolve_codex_app(tree / "local/Programs/Codex", std::nullopt), root / "app");
    EXPECT_EQ(app_paths_discover_codex_app(std::nullopt), root / "app");

    // A broken description never lets the real installation through.
    write_text(home.data_dir() / "codex-instance.json", "{\"appPath\":1}");
    EXPECT_EQ(app_paths_resolve_codex_app(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(app_paths_discover_codex_app(tree / "local/Programs/Codex"), std::nullopt);
}

}  // namespace
}  // namespace vv::support

namespace vv::support {
namespace {

settings::CodexClientProfile profile(std::string app, std::string home, std::uint16_t helper,
                                     settings::ActiveSelection sel = settings::ActiveSelection::unset()) {
    settings::CodexClientProfile p;
    p.appPath = std::move(app);
    p.codexHome = std::move(home);
    p.helperPort = helper;
    p.debugPort = 9400;
    p.activeSelection = std::move(sel);
    return p;
}

TEST(ClientProfiles, FirstProfileOfTheSameAppIsFound) {
    auto s = settings::settings_default();
    s.codexClientProfiles = {profile("D:\\Other", "/h0", 57400), profile("C:\\Codex\\app\\", "/h1", 57401),
                             profile("c:/codex", "/h2", 57402)};
    auto found = settings_find_client_profile(s, "C:/CODEX");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->codexHome, fs::path("/h1"));
    EXPECT_FALSE(settings_find_client_profile(s, "C:/Codex2"));
}

TEST(ClientProfiles, ApplyingTheSelectionOfTheMatchingProfile) {
    auto s = settings::settings_default();
    settings::settings_set_active_selection(s, settings::ActiveSelection::relay("default"));
    s.codexClientProfiles = {profile("/apps/one", "/h1", 57400, settings::ActiveSelection::official("acct")),
                             profile("/apps/two", "/h2", 57401, settings::ActiveSelection::unset())};
    auto one = settings_apply_client_profile_selection(s, "/apps/one/");
    EXPECT_EQ(one.activeSelection, settings::ActiveSelection::official("acct"));
    // An unset selection is applied too.
    auto two = settings_apply_client_profile_selection(s, "/apps/two");
    auto expected = s;
    settings::settings_set_active_selection(expected, settings::ActiveSelection::unset());
    EXPECT_EQ(two.activeSelection, expected.activeSelection);
    EXPECT_EQ(two.activeRelayId, expected.activeRelayId);
    EXPECT_EQ(two.relayProfilesEnabled, expected.relayProfilesEnabled);
    // No match: unchanged.
    auto none = settings_apply_client_profile_selection(s, "/apps/three");
    EXPECT_EQ(none.activeSelection, s.activeSelection);
}

TEST(ClientProfiles, GuardPortOfAnInstance) {
    struct Case {
        std::uint16_t helper, guard;
    } cases[] = {{57321, 21321}, {57331, 21331}, {19000, 21000}, {20500, 21500},
                 {20000, 21000}, {21999, 21999}, {65535, 21535}, {0, 21000}};
    for (const auto& c : cases)
        EXPECT_EQ(launcher_guard_port_for_instance(profile("/a", "/h", c.helper)), c.guard) << c.helper;
    ScopedEnv g("TARNWICK_GUARD_PORT", "4321");
    EXPECT_EQ(launcher_guard_port_for_instance(std::nullopt), 4321);
}

}  // namespace
}  // namespace vv::support
