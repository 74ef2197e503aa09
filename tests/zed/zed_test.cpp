// Zed over SSH with the Codex app's remote connections, against a stand-in
// zed on PATH that records its argument vector; the project registry on disk.
#include "zed/zed.h"

#include <gtest/gtest.h>

#include "testlib/fixtures.h"

namespace vv::zed {
namespace {

namespace fs = std::filesystem;
using testlib::read_text;
using testlib::ScopedEnv;
using testlib::ScopedHome;
using testlib::write_text;

class Zed : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_.codex_home = home_.path() / ".codex";
        ctx_.registry_file = home_.data_dir() / "zed_remote_projects.json";
        write_text(ctx_.codex_home / ".codex-global-state.json", R"({
            "remoteConnections": [
                {"id": "dev", "host": "devbox", "user": "me", "port": 2222, "projects": ["/srv/app", "relative/no"]},
                {"id": "plain", "host": "build.example.org"},
                {"id": "evil-host", "host": "-oProxyCommand=touch /tmp/x"},
                {"id": "evil-user", "host": "h", "user": "a;b"},
                {"id": "bad-port", "host": "h", "port": 70000}
            ]})");
        bin_ = home_.path() / "bin";
        stand_in("exit 0");
        path_.emplace("PATH", bin_.string() + ":" + std::getenv("PATH"));
    }
    // The stand-in zed: records one argument per line, then runs `tail`.
    void stand_in(const std::string& tail) {
        write_text(bin_ / "zed", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/zed-args\"\n" + tail + "\n");
        fs::permissions(bin_ / "zed", fs::perms::owner_all);
    }
    std::string zed_args() { return read_text(home_.path() / "zed-args"); }

    ScopedHome home_;
    fs::path bin_;
    std::optional<ScopedEnv> path_;
    ZedContext ctx_;
};

TEST_F(Zed, StatusAndHosts) {
    auto status = zed_remote_status();
    EXPECT_EQ(status["zedCliFound"], true);
    EXPECT_EQ(status["zedCliPath"], (bin_ / "zed").string());

    auto hosts = remote_connections(ctx_.codex_home);
    ASSERT_TRUE(hosts);
    std::vector<std::string> ids;
    for (const auto& h : *hosts) ids.push_back(h.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"dev", "plain"}));  // unusable entries left out
    EXPECT_EQ((*hosts)[0].projects, (std::vector<std::string>{"/srv/app"}));

    auto resolved = zed_remote_resolve_host(ctx_, Json{{"hostId", "dev"}});
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->dump(), R"({"hostId":"dev","host":"devbox","user":"me","port":2222,"status":"ok","sshTarget":"me@devbox"})");
    for (const char* id : {"evil-host", "nowhere", ""}) EXPECT_FALSE(zed_remote_resolve_host(ctx_, Json{{"hostId", id}})) << id;
}

TEST_F(Zed, OpenPassesOneCheckedAddress) {
    struct Case {
        Json payload;
        std::string args;  // what zed received, or the error
        bool ok;
    };
    const Case cases[] = {
        {Json{{"hostId", "dev"}, {"path", "/srv/app/src dir/#1"}}, "--add\nssh://me@devbox:2222/srv/app/src%20dir/%231\n", true},
        {Json{{"hostId", "plain"}, {"path", "/x"}, {"strategy", "newWindow"}}, "--new\nssh://build.example.org/x\n", true},
        {Json{{"hostId", "plain"}, {"path", "/x"}, {"strategy", "default"}}, "ssh://build.example.org/x\n", true},
        {Json{{"hostId", "plain"}, {"path", "/x"}, {"strategy", "--exec"}}, "未知的 Zed 打开方式：--exec", false},
        {Json{{"hostId", "plain"}, {"path", "x"}}, "远程路径必须是绝对路径：x", false},
        {Json{{"hostId", "plain"}, {"path", "/srv/../etc"}}, "远程路径不能包含 \"..\"：/srv/../etc", false},
        {Json{{"hostId", "evil-host"}, {"path", "/x"}}, "Codex 远程连接中没有这个主机：evil-host", false},
        // A NUL would cut the address short on zed's command line; no control character gets there.
        {Json{{"hostId", "plain"}, {"path", std::string("/srv/app\0/../etc", 16)}}, "远程路径不能包含控制字符", false},
        {Json{{"hostId", "plain"}, {"path", "/srv/a\nb"}}, "远程路径不能包含控制字符", false},
        {Json{{"hostId", "plain"}, {"path", "/srv/a\x1b[2Jb"}}, "远程路径不能包含控制字符", false},
        {Json{{"hostId", "plain"}, {"path", "/srv/a\x7f"}}, "远程路径不能包含控制字符", false},
        {Json{{"hostId", "plain"}, {"path", "/srv/a\u0085b"}}, "远程路径不能包含控制字符", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        fs::remove(home_.path() / "zed-args");
        auto r = open_in_zed_remote(ctx_, c.payload);
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(zed_args(), c.args);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.args);
            EXPECT_FALSE(fs::exists(home_.path() / "zed-args"));
        }
    }
    stand_in("exit 3");
    auto failed = open_in_zed_remote(ctx_, Json{{"hostId", "plain"}, {"path", "/x"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Zed 打开失败（退出码 3）");
}

TEST_F(Zed, ProjectRegistry) {
    auto a = zed_remote_remember_project(ctx_, Json{{"hostId", "dev"}, {"path", "/srv/app/"}});
    ASSERT_TRUE(a) << a.error().message();
    const std::string id = (*a)["project"]["id"];
    ASSERT_TRUE(zed_remote_remember_project(ctx_, Json{{"hostId", "plain"}, {"path", "/home/me/site"}, {"name", "Site"}}));
    ASSERT_TRUE(zed_remote_remember_project(ctx_, Json{{"hostId", "dev"}, {"path", "/srv/app"}}));  // again: moves up
    EXPECT_FALSE(zed_remote_remember_project(ctx_, Json{{"hostId", "nowhere"}, {"path", "/a"}}));

    auto list = zed_remote_projects_list(ctx_, Json::object());
    ASSERT_TRUE(list);
    // The Codex state's /srv/app is the remembered one: listed once.
    EXPECT_EQ((*list)["projects"].size(), 2u);
    EXPECT_EQ((*list)["projects"][0]["path"], "/srv/app");
    EXPECT_EQ((*list)["projects"][1]["name"], "Site");
    EXPECT_EQ((*zed_remote_projects_list(ctx_, Json{{"hostId", "plain"}}))["projects"].size(), 1u);

    // Opening inside a project is checked against its path.
    EXPECT_TRUE(open_in_zed_remote(ctx_, Json{{"hostId", "dev"}, {"path", "/srv/app/lib"}, {"remoteProjectId", id}}));
    auto outside = open_in_zed_remote(ctx_, Json{{"hostId", "dev"}, {"path", "/srv/application"}, {"remoteProjectId", id}});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "路径不在项目之内：/srv/application");

    auto forgot = zed_remote_forget_project(ctx_, Json{{"id", id}});
    ASSERT_TRUE(forgot);
    EXPECT_EQ((*forgot)["removed"], 1);
    EXPECT_EQ((*zed_remote_forget_project(ctx_, Json{{"path", "/home/me/site"}}))["removed"], 1);
    auto after = zed_remote_projects_list(ctx_, Json::object());
    ASSERT_EQ((*after)["projects"].size(), 1u);  // only the Codex state's candidate
    EXPECT_EQ((*after)["projects"][0]["remembered"], false);
    EXPECT_EQ(read_text(ctx_.registry_file), "{\n  \"projects\": []\n}");
}

TEST_F(Zed, CorruptRegistryIsMovedAsideAndReported) {
    write_text(ctx_.registry_file, "[1, 2");
    auto r = zed_remote_remember_project(ctx_, Json{{"hostId", "dev"}, {"path", "/srv/app"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("Zed 远程项目登记文件已损坏，已移至"), std::string::npos);
    bool aside = false;
    for (const auto& e : fs::directory_iterator(ctx_.registry_file.parent_path()))
        aside = aside || (e.path().filename().string().starts_with("zed_remote_projects.json.corrupt-") &&
                          read_text(e.path()) == "[1, 2");
    EXPECT_TRUE(aside);
    EXPECT_TRUE(zed_remote_remember_project(ctx_, Json{{"hostId", "dev"}, {"path", "/srv/app"}}));
}

TEST_F(Zed, FallbackFindsTheThreadsWorkspace) {
    const std::string thread = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    write_text(ctx_.codex_home / ("sessions/2026/12/01/rollout-2026-12-01T10-00-00-" + thread + ".jsonl"),
               "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + thread + "\",\"cwd\":\"/srv/app/api\"}}\n{}\n");
    auto r = zed_remote_fallback_request(ctx_, Json{{"hostId", "dev"}, {"threadId", thread}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["workspace"], "/srv/app/api");
    EXPECT_EQ((*r)["source"], "thread");
    EXPECT_EQ((*r)["url"], "ssh://me@devbox:2222/srv/app/api");

    auto remembered = zed_remote_remember_project(ctx_, Json{{"hostId", "dev"}, {"path", "/srv/app"}});
    auto by_project = zed_remote_fallback_request(
        ctx_, Json{{"hostId", "dev"}, {"sessionId", thread}, {"remoteProjectId", (*remembered)["project"]["id"]}});
    ASSERT_TRUE(by_project);
    EXPECT_EQ((*by_project)["workspace"], "/srv/app");

    for (const char* bad : {"../../etc/passwd", "missing-thread"}) {
        auto f = zed_remote_fallback_request(ctx_, Json{{"hostId", "dev"}, {"threadId", bad}});
        EXPECT_FALSE(f) << bad;
    }
}

}  // namespace
}  // namespace vv::zed
