#include <gtest/gtest.h>

#include <functional>

#include "support/codex_home.h"
#include "settings/codex_home_dir.h"
#include "testlib/fixtures.h"
#include "testlib/profiles_as_read.h"

namespace vv::support {
namespace {

using settings::codex_home_dir;
using settings::codex_home_profile_app_path;

using testlib::ScopedEnv;
using testlib::ScopedHome;
using testlib::TempDir;
using testlib::write_text;

std::string instance_json(const fs::path& root, std::uint16_t debug = 9339, std::uint16_t helper = 57400) {
    return "{\"appPath\":\"" + (root / "app").string() + "\",\"codexHome\":\"" + (root / "home").string() +
           "\",\"userDataPath\":\"" + (root / "electron").string() + "\",\"debugPort\":" + std::to_string(debug) +
           ",\"helperPort\":" + std::to_string(helper) + "}";
}

// A home of the test's own with an installed test instance under the default root.
class TestInstance : public ::testing::Test {
protected:
    ScopedHome home;
    ScopedEnv local{"LOCALAPPDATA", std::nullopt};
    ScopedEnv pf{"ProgramFiles", std::nullopt};
    ScopedEnv pw{"ProgramW6432", std::nullopt};
    ScopedEnv path{"PATH", "/nonexistent"};

    fs::path data() const { return home.data_dir(); }
    fs::path default_root() const { return data() / "instances/codex-test"; }

    void install(const fs::path& root) {
        write_text(root / "app/ChatGPT.exe", "x");
        fs::create_directories(root / "home");
        fs::create_directories(root / "electron");
    }
    void describe(const std::string& text) { write_text(data() / "codex-instance.json", text); }

    // The message of the outermost error and the whole chain.
    static std::string message_of(const Result<std::optional<CodexInstance>>& r) {
        return r ? std::string("(no error)") : r.error().message();
    }
};

TEST_F(TestInstance, LocationsWithAndWithoutTheVariable) {
    EXPECT_EQ(test_instance_root(), default_root());
    EXPECT_EQ(test_instance_config_path(), data() / "codex-instance.json");  // beside, not inside, the root
    {
        ScopedEnv var("VANDREL_TEST_INSTANCE_ROOT", "/somewhere/else");
        EXPECT_EQ(test_instance_root(), fs::path("/somewhere/else"));
        EXPECT_EQ(test_instance_config_path(), fs::path("/somewhere/else/codex-instance.json"));
    }
    {
        ScopedEnv var("VANDREL_TEST_INSTANCE_ROOT", "");  // empty counts as set
        EXPECT_EQ(test_instance_root(), fs::path(""));
        EXPECT_EQ(test_instance_config_path(), fs::path("codex-instance.json"));
        EXPECT_EQ(message_of(test_instance_load()), "Codex 测试实例目录无效");
    }
}

TEST_F(TestInstance, NoDescriptionIsNoInstance) {
    auto r = test_instance_load();
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_FALSE(*r);
    EXPECT_EQ(test_instance_debug_port(9229), 9229);
    EXPECT_EQ(test_instance_helper_port(57321), 57321);
    // The root's own description does not count without the variable.
    install(default_root());
    write_text(default_root() / "codex-instance.json", instance_json(default_root()));
    EXPECT_FALSE(*test_instance_load());
}

TEST_F(TestInstance, ValidDescriptionGivesItsPortsAndFolders) {
    install(default_root());
    describe(instance_json(default_root()));
    auto r = test_instance_load();
    ASSERT_TRUE(r) << r.error().chain_text();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->appPath, (default_root() / "app").string());
    EXPECT_EQ((*r)->userDataPath, (default_root() / "electron").string());
    EXPECT_EQ(test_instance_debug_port(9229), 9339);
    EXPECT_EQ(test_instance_helper_port(57321), 57400);
    EXPECT_EQ(codex_home_dir(), default_root() / "home");

    // The array form of the five values is the same record.
    describe("[\"" + (default_root() / "app").string() + "\",\"" + (default_root() / "home").string() + "\",\"" +
             (default_root() / "electron").string() + "\",9339,57400]");
    ASSERT_TRUE(test_instance_load() && *test_instance_load());
}

TEST_F(TestInstance, EachBrokenRuleHasItsMessage) {
    install(default_root());
    const fs::path r = default_root();
    const std::string app = (r / "app").string(), home_dir = (r / "home").string(), electron = (r / "electron").string();
    auto doc = [&](const std::string& a, const std::string& h, const std::string& e, const std::string& d,
                   const std::string& hp) {
        return "{\"appPath\":\"" + a + "\",\"codexHome\":\"" + h + "\",\"userDataPath\":\"" + e +
               "\",\"debugPort\":" + d + ",\"helperPort\":" + hp + "}";
    };
    struct Case {
        std::string name, text, message, cause;
    } cases[] = {
        {"reserved DevTools port", doc(app, home_dir, electron, "9229", "57400"), "Codex 测试实例必须使用独立的调试端口", ""},
        {"DevTools port 0", doc(app, home_dir, electron, "0", "57400"), "Codex 测试实例必须使用独立的调试端口", ""},
        {"guard port as DevTools port", doc(app, home_dir, electron, "57320", "57400"), "Codex 测试实例必须使用独立的调试端口", ""},
        {"helper equals DevTools", doc(app, home_dir, electron, "9300", "9300"), "Codex 测试实例必须使用独立的本地服务端口", ""},
        {"reserved helper port", doc(app, home_dir, electron, "9300", "57321"), "Codex 测试实例必须使用独立的本地服务端口", ""},
        {"helper port 0", doc(app, home_dir, electron, "9300", "0"), "Codex 测试实例必须使用独立的本地服务端口", ""},
        {"home in another letter case", doc(app, (r / "Home").string(), electron, "9300", "57400"),
         "Codex 测试实例的数据目录必须位于独立实例目录", ""},
        {"home elsewhere", doc(app, (data() / "home").string(), electron, "9300", "57400"),
         "Codex 测试实例的数据目录必须位于独立实例目录", ""},
        {"relative home", doc(app, "home", electron, "9300", "57400"), "Codex 测试实例的数据目录必须位于独立实例目录", ""},
        {"user data is the home", doc(app, home_dir, home_dir, "9300", "57400"), "Codex 测试实例的数据目录必须位于独立实例目录", ""},
        {"app elsewhere", doc((data() / "app").string(), home_dir, electron, "9300", "57400"),
         "Codex 测试实例的应用路径无效，请重新安装测试实例", ""},
        {"extra key", "{\"appPath\":\"" + app + "\",\"codexHome\":\"" + home_dir + "\",\"userDataPath\":\"" + electron +
                          "\",\"debugPort\":9300,\"helperPort\":57400,\"name\":\"x\"}",
         "Codex 测试实例配置格式错误", "unknown field `name`"},
        {"missing key", "{\"appPath\":\"" + app + "\",\"codexHome\":\"" + home_dir + "\",\"userDataPath\":\"" + electron +
                            "\",\"debugPort\":9300}",
         "Codex 测试实例配置格式错误", "missing field `helperPort`"},
        {"repeated key", "{\"appPath\":\"" + app + "\",\"appPath\":\"" + app + "\"}", "Codex 测试实例配置格式错误",
         "duplicate field `appPath`"},
        {"port out of range", doc(app, home_dir, electron, "70000", "57400"), "Codex 测试实例配置格式错误",
         "invalid value: integer `70000`, expected u16"},
        {"port as text", doc(app, home_dir, electron, "\"9300\"", "57400"), "Codex 测试实例配置格式错误",
         "invalid type: string \"9300\", expected u16"},
        {"not JSON", "{", "Codex 测试实例配置格式错误", ""},
    };
    for (const auto& c : cases) {
        describe(c.text);
        auto loaded = test_instance_load();
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error().message(), c.message) << c.name;
        if (!c.cause.empty()) {
            ASSERT_TRUE(loaded.error().cause()) << c.name;
            EXPECT_EQ(loaded.error().cause()->message().substr(0, c.cause.size()), c.cause) << c.name;
        }
        // A broken description never falls back to the real ports, nor to another Codex home.
        EXPECT_EQ(test_instance_debug_port(9229), 9239) << c.name;
        EXPECT_EQ(test_instance_helper_port(57321), 57331) << c.name;
        auto home_dir_result = codex_home_dir();
        ASSERT_FALSE(home_dir_result) << c.name;
        EXPECT_EQ(home_dir_result.error().message(), "Codex 测试实例配置无效，请修复 codex-instance.json 后重试") << c.name;
        ASSERT_TRUE(home_dir_result.error().cause());
        EXPECT_EQ(home_dir_result.error().cause()->message(), c.message) << c.name;
    }
}

TEST_F(TestInstance, UnreadableDescription) {
    fs::create_directories(data() / "codex-instance.json");  // a folder cannot be read as a file
    auto r = test_instance_load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "无法读取 Codex 测试实例配置");
    EXPECT_EQ(r.error().first_os_code(), EISDIR);
}

TEST_F(TestInstance, AppPathsThatCount) {
    const fs::path r = default_root();
    install(r);
    CodexInstance i{(r / "app").string(), (r / "home").string(), (r / "electron").string(), 9300, 57400};
    EXPECT_TRUE(test_instance_validate(i, r));
    i.appPath = (r / "app/").string() + "/";  // separators do not count
    EXPECT_TRUE(test_instance_validate(i, r));
    fs::remove(r / "app/ChatGPT.exe");
    EXPECT_FALSE(test_instance_validate(i, r));
    // An application bundle anywhere, with its VandrelCodex executable.
    TempDir t;
    i.appPath = (t / "Codex.app").string();
    EXPECT_EQ(test_instance_validate(i, r).error().message(), "Codex 测试实例的应用路径无效，请重新安装测试实例");
    write_text(t / "Codex.app/Contents/MacOS/VandrelCodex", "x");
    EXPECT_TRUE(test_instance_validate(i, r));
    i.appPath = "Codex.app";  // a relative bundle does not count
    EXPECT_FALSE(test_instance_validate(i, r));
}

TEST_F(TestInstance, SymbolicLinksAnywhereAboveTheDataFoldersAreRefused) {
    TempDir elsewhere;
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> arrange;
    } cases[] = {
        {"home is a link", [&](const fs::path& root) {
             fs::remove(root / "home");
             fs::create_directory_symlink(elsewhere.path(), root / "home");
         }},
        {"electron is a link", [&](const fs::path& root) {
             fs::remove(root / "electron");
             fs::create_directory_symlink(elsewhere.path(), root / "electron");
         }},
        {"the root is a link", [&](const fs::path& root) {
             fs::rename(root, elsewhere / "moved");
             fs::create_directory_symlink(elsewhere / "moved", root);
         }},
        {"a folder above the root is a link", [&](const fs::path& root) {
             fs::rename(root.parent_path(), elsewhere / "instances");
             fs::create_directory_symlink(elsewhere / "instances", root.parent_path());
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(data() / "instances");
        fs::remove_all(elsewhere / "moved");
        fs::remove_all(elsewhere / "instances");
        install(default_root());
        describe(instance_json(default_root()));
        ASSERT_TRUE(test_instance_load()) << c.name;
        c.arrange(default_root());
        auto r = test_instance_load();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), "Codex 测试实例的数据目录不能使用软链接") << c.name;
    }
}

TEST_F(TestInstance, RootFromTheVariable) {
    fs::path root = data() / "instances/trial";
    install(root);
    write_text(root / "codex-instance.json", instance_json(root));
    describe("not even JSON");  // the data directory's description is not read with the variable
    {
        ScopedEnv var("VANDREL_TEST_INSTANCE_ROOT", root.string());
        auto r = test_instance_load();
        ASSERT_TRUE(r && *r) << (r ? "" : r.error().chain_text());
        EXPECT_EQ((*r)->codexHome, (root / "home").string());
    }
    struct Case {
        std::string value;
        bool valid;
    } roots[] = {
        {(data() / "instances/trial/").string(), true},
        {data().string() + "//instances///trial", true},
        {data().string() + "/./instances/trial", true},
        {(data() / "Instances/trial").string(), false},
        {(data() / "instances").string(), false},
        {(data() / "instances/trial/sub").string(), false},
        {(data() / "other/trial").string(), false},
        {"instances/trial", false},
        {"/", false},
        // Judged by the folder they name, not by their text.
        {(data() / "instances/..").string(), false},
        {(data() / "instances/trial/..").string(), false},
        {(data() / "instances/other/../trial").string(), true},
        {(data() / "instances/trial/sub/..").string(), true},
    };
    for (const auto& c : roots) {
        ScopedEnv var("VANDREL_TEST_INSTANCE_ROOT", c.value);
        auto r = test_instance_load();
        if (c.valid) {
            EXPECT_TRUE(r && *r) << c.value << (r ? "" : r.error().chain_text());
        } else {
            ASSERT_FALSE(r) << c.value;
            EXPECT_EQ(r.error().message(), "Codex 测试实例目录无效") << c.value;
        }
    }
    // The variable set and no description: an error, not "no instance".
    ScopedEnv var("VANDREL_TEST_INSTANCE_ROOT", (data() / "instances/none").string());
    EXPECT_EQ(message_of(test_instance_load()), "缺少 Codex 测试实例配置");
    EXPECT_EQ(test_instance_debug_port(9229), 9239);
}

TEST_F(TestInstance, CodexHomeFromTheEnvironmentOrTheDefault) {
    TempDir t;
    fs::create_directories(t / "codex");
    fs::create_directories(t / "trailing ");
    struct Case {
        std::optional<std::string> value;
        fs::path expected;
    } cases[] = {
        {(t / "codex").string(), t / "codex"},
        {std::nullopt, home.path() / ".codex"},
        {"", home.path() / ".codex"},
        {"  \t", home.path() / ".codex"},
        {(t / "missing").string(), home.path() / ".codex"},
        {(t / "codex").string() + " ", home.path() / ".codex"},  // the untrimmed value must name a folder
        {(t / "trailing").string() + " ", t / "trailing "},
    };
    for (const auto& c : cases) {
        ScopedEnv env("CODEX_HOME", c.value);
        auto r = codex_home_dir();
        ASSERT_TRUE(r) << r.error().chain_text();
        EXPECT_EQ(*r, c.expected) << c.value.value_or("(unset)");
    }
    // A test instance wins over a valid CODEX_HOME.
    install(default_root());
    describe(instance_json(default_root()));
    ScopedEnv env("CODEX_HOME", (t / "codex").string());
    EXPECT_EQ(codex_home_dir(), default_root() / "home");
}

TEST(CodexHomeWithoutAProfileFolder, FailsInsteadOfUsingTheWorkingDirectory) {
    ScopedEnv home("HOME", "relative/home");  // not absolute: no profile folder
    ScopedEnv var("VANDREL_TEST_INSTANCE_ROOT", std::nullopt);
    auto r = codex_home_dir();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("无法确定用户目录", 0), 0u) << r.error().chain_text();
    EXPECT_FALSE(test_instance_load());
    EXPECT_EQ(test_instance_debug_port(9229), 9239);
}

TEST(PathsByComponents, Table) {
    EXPECT_TRUE(paths_equal_by_components("/a/b", "/a//b/"));
    EXPECT_TRUE(paths_equal_by_components("/a/./b", "/a/b"));
    EXPECT_FALSE(paths_equal_by_components("/a/B", "/a/b"));
    EXPECT_FALSE(paths_equal_by_components("/a/../b", "/b"));  // ".." is a name here, not resolved
    EXPECT_FALSE(paths_equal_by_components("a/b", "/a/b"));
}

}  // namespace
}  // namespace vv::support

namespace vv::support {
namespace {

settings::CodexClientProfile client(std::string app, std::string home) {
    settings::CodexClientProfile p;
    p.appPath = std::move(app);
    p.codexHome = std::move(home);
    p.debugPort = 9400;
    p.helperPort = 57400;
    return p;
}

// Rule 3: the Codex home of the client profile whose app is the one in use.
class ClientProfileHome : public TestInstance {
protected:
    void save(const std::string& app_path, std::vector<settings::CodexClientProfile> profiles) {
        auto s = settings::settings_default();
        s.codexAppPath = app_path;
        s.codexClientProfiles = std::move(profiles);
        auto st = testlib::profiles_as_read_store()->save(data() / "settings.json", s);
        ASSERT_TRUE(st) << st.error().chain_text();
    }
};

TEST_F(ClientProfileHome, SavedAppPathPicksTheFirstMatchingProfile) {
    save("  C:\\Apps\\Codex\\app ", {client("D:/other", "/h0"), client("c:/apps/codex", "/h1"), client("C:\\Apps\\Codex", "/h2")});
    EXPECT_EQ(codex_home_dir(), fs::path("/h1"));
    save("C:\\Apps\\Elsewhere", {client("c:/apps/codex", "/h1")});
    EXPECT_EQ(codex_home_dir(), home.path() / ".codex");
}

TEST_F(ClientProfileHome, WithoutASavedPathTheDiscoveredAppDecides) {
    TempDir t;
    ScopedEnv local("LOCALAPPDATA", (t / "local").string());
    write_text(t / "local/Programs/Codex/Codex.exe", "x");
    save("", {client((t / "local/Programs/Codex").string() + "/", "/found")});
    EXPECT_EQ(codex_home_dir(), fs::path("/found"));
    // CODEX_HOME comes first.
    ScopedEnv env("CODEX_HOME", t.path().string());
    EXPECT_EQ(codex_home_dir(), t.path());
}

TEST_F(ClientProfileHome, PowerShellRunsOnlyWhenNothingElseNamesTheApp) {
    TempDir t;
    write_text(t / "bin/powershell", "#!/bin/sh\necho called >> \"" + (t / "calls").string() + "\"\n");
    fs::permissions(t / "bin/powershell", fs::perms::owner_all);
    ScopedEnv path_var("PATH", (t / "bin").string());
    save("/apps/codex", {client("/apps/other", "/h1")});
    EXPECT_EQ(codex_home_dir(), home.path() / ".codex");
    EXPECT_FALSE(fs::exists(t / "calls"));  // a saved app path avoids the whole search
    save("", {});
    EXPECT_EQ(codex_home_dir(), home.path() / ".codex");
    EXPECT_FALSE(fs::exists(t / "calls"));  // no client profiles: nothing to match, no search
    save("", {client("/apps/other", "/h1")});
    EXPECT_EQ(codex_home_dir(), home.path() / ".codex");
    EXPECT_EQ(testlib::read_text(t / "calls"), "called\n");
}

TEST_F(ClientProfileHome, UnreadableSettingsSkipTheRule) {
    fs::create_directories(data() / "settings.json");  // a folder: reading fails
    EXPECT_EQ(codex_home_dir(), home.path() / ".codex");
}

TEST_F(ClientProfileHome, ProfileAppPathFallsBackToTheInstanceThenTheDiscovery) {
    auto s = settings::settings_default();
    s.codexAppPath = " /saved ";
    EXPECT_EQ(codex_home_profile_app_path(s), "/saved");
    s.codexAppPath = " ";
    EXPECT_EQ(codex_home_profile_app_path(s), std::nullopt);
    install(default_root());
    describe(instance_json(default_root()));
    EXPECT_EQ(codex_home_profile_app_path(s), (default_root() / "app").string());
}

// The home and its "tmp" folder the program makes are the user's alone; a
// folder that exists keeps its mode, whatever the umask of the process.
TEST(CodexHomeFolders, MadeUserOnlyExistingOnesKeepTheirMode) {
    TempDir dir;
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    const fs::path home = dir.path() / "users" / "u" / ".codex";
    ASSERT_TRUE(codex_home_create(home));
    EXPECT_EQ(mode(home), fs::perms::owner_all);
    EXPECT_EQ(mode(home.parent_path()), fs::perms::owner_all);
    auto tmp = codex_home_tmp_create(home);
    ASSERT_TRUE(tmp);
    EXPECT_EQ(*tmp, home / "tmp");
    EXPECT_EQ(mode(*tmp), fs::perms::owner_all);

    const fs::path shared = dir.path() / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_TRUE(codex_home_create(shared));
    ASSERT_TRUE(codex_home_tmp_create(shared));
    EXPECT_EQ(mode(shared), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(mode(shared / "tmp"), fs::perms::owner_all);
}

}  // namespace
}  // namespace vv::support
