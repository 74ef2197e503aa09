#include <sys/stat.h>

#include <gtest/gtest.h>

#include "launcher/launch_status.h"
#include "testlib/fixtures.h"

namespace vv::launcher {
namespace {

using testlib::read_text;
using testlib::TempDir;
using testlib::write_text;

TEST(LaunchStatusTest, WrittenTextIsPrettyWithAllSixKeysAndNoFinalNewline) {
    TempDir dir;
    LaunchStatus s{"failed", "C:\\x \"y\"", 1700000000123, 9229, std::nullopt, ""};
    fs::path path = dir / "codex" / "tmp" / "launch-status.json";  // folders are created
    ASSERT_TRUE(launch_status_write(path, s));
    EXPECT_EQ(read_text(path),
              "{\n  \"status\": \"failed\",\n  \"message\": \"C:\\\\x \\\"y\\\"\",\n  \"started_at_ms\": 1700000000123,\n"
              "  \"debug_port\": 9229,\n  \"helper_port\": null,\n  \"codex_app\": \"\"\n}");
    auto back = launch_status_read(path);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, s);
}

TEST(LaunchStatusTest, NewRecordHasPortsAndAppText) {
    auto s = launch_status_new("running", "ok", 1, 2, fs::path("/opt/Codex"));
    EXPECT_EQ(s.debug_port, 1);
    EXPECT_EQ(s.helper_port, 2);
    EXPECT_EQ(s.codex_app, "/opt/Codex");
    EXPECT_GT(s.started_at_ms, 1600000000000u);
}

TEST(LaunchStatusTest, ReadingTable) {
    struct Case {
        const char* text;
        bool record;
    } cases[] = {
        {R"({"status":"running","message":"m","started_at_ms":5})", true},
        {R"({"status":"running","message":"m","started_at_ms":5,"debug_port":null,"extra":[1,{"a":2}]})", true},
        {R"(["running","m",5,1,2,"app"])", true},
        {R"(["running","m",5,1,2])", false},  // the array form holds all six values
        {R"(["running","m",5,null,null,null])", true},
        {R"(["running","m"])", false},
        {"{}", false},
        {R"({"status":"running","message":"m")", false},
        {R"({"status":"running","message":"m","started_at_ms":5,"debug_port":70000})", false},
        {R"({"status":"running","message":"m","started_at_ms":5,"helper_port":-1})", false},
        {R"({"status":"running","message":"m","started_at_ms":-5})", false},
        {R"({"status":"running","message":"m","started_at_ms":5.0})", false},
        {R"({"status":"running","status":"failed","message":"m","started_at_ms":5})", false},
        {R"({"status":1,"message":"m","started_at_ms":5})", false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        write_text(dir / "s.json", c.text);
        auto r = launch_status_read(dir / "s.json");
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->has_value(), c.record) << c.text;
    }
    EXPECT_EQ(launch_status_parse("{}").error().message(), "missing field `status`");
    EXPECT_EQ(launch_status_parse(R"({"status":"a","status":"b"})").error().message(), "duplicate field `status`");
}

TEST(LaunchStatusTest, MissingFileIsNoneAndUnreadableIsAnError) {
    TempDir dir;
    auto missing = launch_status_read(dir / "none.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    write_text(dir / "bad.json", std::string("{\"status\":\"\xff\"}"));
    auto bad = launch_status_read(dir / "bad.json");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("failed to read latest status "));

    fs::create_directories(dir / "dir.json");
    EXPECT_FALSE(launch_status_read(dir / "dir.json"));
}

TEST(LaunchStatusTest, Locations) {
    testlib::ScopedHome home;
    auto plain = launch_status_path(std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, home.data_dir() / "latest-status.json");
    settings::CodexClientProfile p;
    p.codexHome = home.path() / "profiles" / "one" / ".codex";
    EXPECT_EQ(*launch_status_path(p), home.path() / "profiles/one/.codex/tmp/launch-status.json");
    EXPECT_EQ(launch_status_path_for_dir("/h"), fs::path("/h/tmp/launch-status.json"));
}

// A profile's status lies in its Codex home's "tmp": folder and file are the
// user's alone, under the common umask that leaves others reading what a
// process makes.
TEST(LaunchStatusTest, AProfilesFileAndItsFolderAreTheUsersAlone) {
    testlib::ScopedHome home;
    const ::mode_t umask_before = ::umask(022);
    settings::CodexClientProfile p;
    p.codexHome = home.path() / "codex-b";
    auto path = launch_status_path(p);
    ASSERT_TRUE(path);
    ASSERT_TRUE(launch_status_write(*path, launch_status_new("running", "", 9229, 57321, "/apps/Codex")));
    ::umask(umask_before);
    auto mode = [](const fs::path& f) { return fs::status(f).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(p.codexHome / "tmp"), fs::perms::owner_all);
    EXPECT_EQ(mode(*path), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace vv::launcher
