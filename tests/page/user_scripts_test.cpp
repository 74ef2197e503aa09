// The user-script store on disk: the list of both folders, the registry's
// switches, deleting only the user's own scripts, the loader, and a registry
// that cannot be read.
#include "page/user_scripts.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testlib/fixtures.h"

namespace vv::page {
namespace {

namespace fs = std::filesystem;
using testlib::read_text;
using testlib::ScopedHome;
using testlib::write_text;

class UserScripts : public ::testing::Test {
protected:
    void SetUp() override {
        store_.builtin_dir = home_.path() / "program/user_scripts";
        store_.user_dir = home_.path() / ".config/VerorirOveruz/user_scripts";
        store_.registry_file = home_.path() / ".config/VerorirOveruz/user_scripts.json";
        write_text(store_.builtin_dir / "menu.js", "window.__menu = 1;");
        write_text(store_.user_dir / "b.js", "window.__b = (window.__b || 0) + 1;");
        write_text(store_.user_dir / "a.js", "window.__a = 1;");
        write_text(store_.user_dir / "notes.txt", "not a script");
    }
    std::vector<std::string> keys(const Json& list) {
        std::vector<std::string> out;
        for (const auto& s : list["scripts"]) out.push_back(s["key"].get<std::string>() + (s["enabled"] ? "" : " (off)"));
        return out;
    }
    ScopedHome home_;
    UserScriptStore store_;
};

TEST_F(UserScripts, ListAndSwitches) {
    auto list = user_scripts_list(store_);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ((*list)["enabled"], true);
    EXPECT_EQ((*list)["user_dir"], store_.user_dir.string());
    EXPECT_EQ(keys(*list), (std::vector<std::string>{"builtin:menu.js", "user:a.js", "user:b.js"}));
    EXPECT_FALSE(fs::exists(store_.registry_file));  // listing writes nothing

    auto saved = user_scripts_set_script_enabled(store_, "user:a.js", false);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->dump(), R"({"enabled":true,"scripts":{"user:a.js":false}})");
    EXPECT_EQ(keys(*user_scripts_list(store_)),
              (std::vector<std::string>{"builtin:menu.js", "user:a.js (off)", "user:b.js"}));
    ASSERT_TRUE(user_scripts_set_enabled(store_, false));
    EXPECT_EQ((*user_scripts_list(store_))["enabled"], false);
    EXPECT_EQ(user_scripts_build_loader(store_).value_or("x"), "");

    for (const char* bad : {"a.js", "other:a.js", "user:", ":a.js"}) {
        auto r = user_scripts_set_script_enabled(store_, bad, true);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "invalid user script key");
    }
}

TEST_F(UserScripts, DeleteOnlyTheUsersOwnScripts) {
    struct Case {
        std::string key;
        std::string error;
    };
    write_text(home_.path() / ".config/VerorirOveruz/secret.js", "keep");
    fs::create_symlink(home_.path() / ".config/VerorirOveruz/secret.js", store_.user_dir / "link.js");
    const Case cases[] = {
        {"builtin:menu.js", "only user scripts can be deleted"},
        {"user:../secret.js", "refusing to delete script outside user script directory"},
        {"user:sub/../../secret.js", "refusing to delete script outside user script directory"},
        {"user:link.js", "refusing to delete script outside user script directory"},
        {"nonsense", "invalid user script key"},
    };
    for (const auto& c : cases) {
        auto r = user_scripts_delete(store_, c.key);
        ASSERT_FALSE(r) << c.key;
        EXPECT_EQ(r.error().message(), c.error) << c.key;
    }
    EXPECT_EQ(read_text(home_.path() / ".config/VerorirOveruz/secret.js"), "keep");

    ASSERT_TRUE(user_scripts_set_script_enabled(store_, "user:a.js", false));
    auto saved = user_scripts_delete(store_, "user:a.js");
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->dump(), R"({"enabled":true,"scripts":{}})");
    EXPECT_FALSE(fs::exists(store_.user_dir / "a.js"));
    EXPECT_TRUE(fs::exists(store_.builtin_dir / "menu.js"));
}

TEST_F(UserScripts, CorruptRegistryIsMovedAsideAndReported) {
    write_text(store_.registry_file, "{\"enabled\": tru");
    auto r = user_scripts_set_enabled(store_, false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("用户脚本登记文件已损坏，已移至"), std::string::npos) << r.error().message();
    EXPECT_FALSE(fs::exists(store_.registry_file));
    int aside = 0;
    for (const auto& e : fs::directory_iterator(store_.registry_file.parent_path()))
        if (e.path().filename().string().starts_with("user_scripts.json.corrupt-")) {
            ++aside;
            EXPECT_EQ(read_text(e.path()), "{\"enabled\": tru");
        }
    EXPECT_EQ(aside, 1);
    // The next change starts from the defaults.
    ASSERT_TRUE(user_scripts_set_enabled(store_, false));
    EXPECT_EQ(read_text(store_.registry_file), "{\n  \"enabled\": false,\n  \"scripts\": {}\n}");
}

// The loader runs in node here the way it runs in the page: every enabled
// script in order, a throwing one not stopping the rest.
TEST_F(UserScripts, LoaderRunsTheEnabledScriptsInOrder) {
    write_text(store_.user_dir / "c.js", "throw new Error('boom');");
    write_text(store_.user_dir / "d.js", "window.__order = (window.__order || '') + 'd';");
    write_text(store_.user_dir / "a.js", "window.__order = (window.__order || '') + 'a\\u2028';");
    ASSERT_TRUE(user_scripts_set_script_enabled(store_, "user:b.js", false));
    auto loader = user_scripts_build_loader(store_);
    ASSERT_TRUE(loader) << loader.error().message();
    write_text(home_.path() / "run.js",
               "globalThis.window = globalThis;\ntry {\n" + *loader +
                   "} catch (e) { console.log('thrown ' + e.message); }\n"
                   "console.log(JSON.stringify([window.__menu, window.__order, window.__b === undefined]));\n");
    platform::RunOptions o;
    auto run = platform::run_program("node", {(home_.path() / "run.js").string()}, o);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->stdout_bytes, "thrown boom\n[1,\"a\xE2\x80\xA8" "d\",true]\n");
}

}  // namespace
}  // namespace vv::page
