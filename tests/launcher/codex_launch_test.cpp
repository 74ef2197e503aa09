#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unistd.h>

#include "async/runtime.h"
#include "async/timer.h"
#include "launcher/codex_launch.h"
#include "launcher/host_process.h"
#include "launcher/watcher.h"
#include "platform/port_owner.h"
#include "launcher/fake_services.h"
#include "testlib/fixtures.h"
#include "testlib/gate.h"

namespace vv::launcher {
namespace {

using settings::ActiveSelection;
using testlib::read_text;
using testlib::ScopedEnv;
using testlib::TempDir;
using testlib::write_text;

void write_script(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    write_text(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
}

settings::BackendSettings relay_settings() {
    auto s = settings::settings_default();
    settings::RelayProfile direct;
    direct.id = "direct";
    direct.name = "direct";
    direct.relayMode = settings::RelayMode::Official;
    s.relayProfiles = {direct};
    settings::settings_set_active_selection(s, ActiveSelection::relay("direct"));
    s.codexAppNativeMenuLocalization = false;
    s.codexAppFastStartup = false;
    return s;
}

class CodexLaunchTest : public ::testing::Test {
protected:
    std::shared_ptr<LauncherProcessState> state(std::optional<settings::CodexClientProfile> profile = std::nullopt) {
        return std::make_shared<LauncherProcessState>(std::move(profile), fake_.make());
    }
    Result<CodexLaunchOutcome> launch(std::shared_ptr<LauncherProcessState> st, const fs::path& app,
                                      std::uint16_t port, settings::BackendSettings s) {
        return rt_.block_on_for_tests(codex_launch_or_takeover(st, app, port, std::move(s)));
    }
    // Waits for the dump file a stand-in script writes at its start.
    std::string dump(const fs::path& p) {
        for (int i = 0; i < 100 && !(fs::exists(p) && fs::file_size(p) > 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return read_text(p);
    }
    std::string log() { return read_text(home_.data_dir() / "vandrel-vivaze.log"); }

    testlib::ScopedHome home_;
    TempDir dir_;
    FakeServices fake_;
    async::Runtime rt_{async::RuntimeOptions{2, 4}};
};

TEST_F(CodexLaunchTest, ClientProfileStartsTheExecutableWithItsHomesAndAClearedEnvironment) {
    fs::path app = dir_ / "Codex Two";
    fs::path out = dir_ / "dump.txt";
    write_script(app / "ChatGPT", "{ printf 'ARG %s\\n' \"$@\"; env; } > '" + out.string() + "'\n");
    ScopedEnv thread("CODEX_THREAD_ID", "launcher-thread");
    ScopedEnv cli("CODEX_CLI_PATH", "/somewhere/codex");
    settings::CodexClientProfile profile{app.string(), dir_ / "home", dir_ / "data", 0, 0, ActiveSelection::official_live()};
    auto s = relay_settings();
    settings::settings_set_active_selection(s, ActiveSelection::official_live());
    auto st = state(profile);
    auto r = launch(st, app, 9229, s);
    ASSERT_TRUE(r) << r.error().chain_text();
    auto* spawned = std::get_if<Spawned>(&*r);
    ASSERT_TRUE(spawned);
    // The official login: the executable and only the user-data argument.
    EXPECT_EQ(spawned->command, (CommandList{(app / "ChatGPT").string(), "--user-data-dir=" + (dir_ / "data").string()}));
    EXPECT_FALSE(spawned->via_macos_open);
    EXPECT_FALSE(spawned->skip_macos_quit);
    auto text = dump(out);
    EXPECT_NE(text.find("ARG --user-data-dir=" + (dir_ / "data").string()), std::string::npos);
    EXPECT_NE(text.find("CODEX_HOME=" + (dir_ / "home").string() + "\n"), std::string::npos);
    EXPECT_NE(text.find("CODEX_ELECTRON_USER_DATA_PATH=" + (dir_ / "data").string() + "\n"), std::string::npos);
    EXPECT_EQ(text.find("CODEX_THREAD_ID"), std::string::npos);
    EXPECT_EQ(text.find("CODEX_CLI_PATH"), std::string::npos);
    EXPECT_EQ(fake_.inspector_calls, 0);
}

TEST_F(CodexLaunchTest, WithoutProfileOrInstanceTheEnvironmentPassesWhole) {
    fs::path app = dir_ / "app";
    fs::path out = dir_ / "dump.txt";
    write_script(app / "ChatGPT", "{ printf 'ARG %s\\n' \"$@\"; env; } > '" + out.string() + "'\n");
    ScopedEnv thread("CODEX_THREAD_ID", "launcher-thread");
    auto s = relay_settings();
    s.codexAppFastStartup = true;
    s.codexAppNativeMenuLocalization = true;
    fake_.free_port = 0;
    auto r = launch(state(), app, 9229, s);
    ASSERT_TRUE(r);
    auto text = dump(out);
    EXPECT_NE(text.find("CODEX_THREAD_ID=launcher-thread"), std::string::npos);
    EXPECT_NE(text.find("ARG --remote-debugging-port=9229\n"), std::string::npos);
    EXPECT_NE(text.find("ARG --inspect=127.0.0.1:9329\n"), std::string::npos);
    EXPECT_NE(text.find("ARG --host-resolver-rules=MAP "), std::string::npos);
    EXPECT_EQ(fake_.inspector_calls, 1);
    EXPECT_EQ(fake_.inspector_port, 9329);
}

TEST_F(CodexLaunchTest, Decisions) {
    auto st = state();
    auto s = relay_settings();
    EXPECT_FALSE(codex_launch_decisions(*st, 9229, s).inspector_port);
    s.codexAppNativeMenuLocalization = true;
    EXPECT_EQ(codex_launch_decisions(*st, 9229, s).inspector_port, 9329);
    EXPECT_EQ(codex_launch_decisions(*st, 65436, s).inspector_port, 65535);
    EXPECT_EQ(launcher_inspector_port_preferred(65535), 65535);
    EXPECT_EQ(launcher_inspector_port_preferred(65435), 65535);
    s.codexAppFastStartup = true;
    EXPECT_TRUE(codex_launch_decisions(*st, 9229, s).host_resolver_rules);
    settings::settings_set_active_selection(s, ActiveSelection::official_live());
    auto official = codex_launch_decisions(*st, 9229, s);
    EXPECT_TRUE(official.official);
    EXPECT_FALSE(official.inspector_port);
    EXPECT_FALSE(official.host_resolver_rules);

    // A composition without inspector work opens no inspector, whatever the settings ask.
    auto services = fake_.make();
    services.work_browser_compat_startup = std::nullopt;
    LauncherProcessState bare(std::nullopt, services);
    settings::settings_set_active_selection(s, ActiveSelection::relay("direct"));
    EXPECT_FALSE(codex_launch_decisions(bare, 9229, s).inspector_port);
}

TEST_F(CodexLaunchTest, NoFreeInspectorPortStillRunsTheInspectorWork) {
    fs::path app = dir_ / "app";
    write_script(app / "ChatGPT", "exit 0\n");
    auto s = relay_settings();
    s.codexAppNativeMenuLocalization = true;
    auto services = fake_.make();
    services.loopback_free_port_near = [](std::uint16_t) -> std::uint16_t { return 0; };
    auto st = std::make_shared<LauncherProcessState>(std::nullopt, services);
    auto r = launch(st, app, 9229, s);
    ASSERT_TRUE(r);
    const auto& command = std::get<Spawned>(*r).command;
    EXPECT_EQ(std::count_if(command.begin(), command.end(), [](auto& a) { return a.starts_with("--inspect="); }), 0);
    EXPECT_EQ(fake_.inspector_calls, 1);
    EXPECT_EQ(fake_.inspector_port, 0);
}

TEST_F(CodexLaunchTest, PackagedInstall) {
    fs::path app = dir_ / "WindowsApps" / "OpenAI.Codex_26.1.0.0_x64__pub123" / "app";
    write_script(app / "ChatGPT.exe", "exit 0\n");
    // This platform has no packaged-app activation; no other form is tried.
    auto r = launch(state(), app, 9229, relay_settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "packaged app activation is not available on this system");

    fake_.activated_pid = 4242;
    auto s = relay_settings();
    s.codexAppFastStartup = true;
    settings::settings_set_active_selection(s, ActiveSelection::official_live());
    auto ok = launch(state(), app, 9229, s);
    ASSERT_TRUE(ok);
    auto* packaged = std::get_if<Packaged>(&*ok);
    ASSERT_TRUE(packaged);
    EXPECT_EQ(packaged->app_user_model_id, "OpenAI.Codex_pub123!App");
    EXPECT_EQ(packaged->arguments, "");  // official: no DevTools arguments, no rules
    EXPECT_EQ(packaged->process_id, 4242u);
    EXPECT_EQ(fake_.activated_args, "");

    auto relay = launch(state(), app, 9229, relay_settings());
    ASSERT_TRUE(relay);
    EXPECT_EQ(fake_.activated_args, "--remote-debugging-port=9229 --remote-allow-origins=http://127.0.0.1:9229");
}

TEST_F(CodexLaunchTest, ApplicationBundleUsesOpen) {
    fs::path app = dir_ / "Codex.app";
    fs::create_directories(app);
    {
        ScopedEnv path("PATH", (dir_ / "empty").string());
        auto r = launch(state(), app, 9229, relay_settings());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "failed to launch macOS Codex app");
    }
    fs::path out = dir_ / "open.txt";
    write_script(dir_ / "bin" / "open", "printf '%s\\n' \"$@\" > '" + out.string() + "'\n");
    ScopedEnv path("PATH", (dir_ / "bin").string());
    auto s = relay_settings();
    settings::settings_set_active_selection(s, ActiveSelection::official_live());
    auto r = launch(state(), app, 9229, s);
    ASSERT_TRUE(r);
    const auto& spawned = std::get<Spawned>(*r);
    EXPECT_EQ(spawned.command, (CommandList{"open", "-W", "-a", app.string()}));
    EXPECT_TRUE(spawned.via_macos_open);
    EXPECT_EQ(spawned.skip_macos_quit, false);
    EXPECT_EQ(dump(out), "-W\n-a\n" + app.string() + "\n");

    fs::path upper = dir_ / "Codex.APP";  // not a bundle: the executable form
    write_script(upper / "ChatGPT", "exit 0\n");
    auto exe = launch(state(), upper, 9229, relay_settings());
    ASSERT_TRUE(exe);
    EXPECT_FALSE(std::get<Spawned>(*exe).via_macos_open);
}

TEST_F(CodexLaunchTest, TakeOverOnlyWhenTheDevToolsPortIsSilent) {
    fs::path app = dir_ / "app";
    fs::create_directories(app);
    fs::copy_file("/bin/sh", app / "Codex.exe");
    fs::create_directories(dir_ / "bin");
    const fs::path launcher = dir_ / "bin" / platform::executable_file_name("vandrel-vivaze");
    fs::copy_file("/bin/sh", launcher);
    platform::SpawnOptions o;
    o.own_process_group = true;
    auto old_launcher = platform::ChildProcess::start(
        launcher.string(), {"-c", "'" + (app / "Codex.exe").string() + "' -c 'sleep 30; :'; :"}, o);
    ASSERT_TRUE(old_launcher);
    std::vector<std::uint32_t> running;
    for (int i = 0; i < 100 && running.empty(); ++i) {
        running = codex_process_ids_in_app_dir(app);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(running.size(), 1u);

    fake_.cdp_listening = true;  // the running copy answers: left alone
    (void)launch(state(), app, 9229, relay_settings());
    EXPECT_TRUE(platform::process_running(running[0]));
    EXPECT_EQ(log().find("launcher.takeover_running_codex"), std::string::npos);

    fake_.cdp_listening = false;
    (void)launch(state(), app, 9229, relay_settings());
    EXPECT_FALSE(platform::process_running(running[0]));
    EXPECT_NE(log().find("launcher.takeover_running_codex"), std::string::npos);
    EXPECT_NE(log().find("debug_port=9229"), std::string::npos);
    (void)old_launcher->kill();
    (void)old_launcher->wait_for(std::chrono::milliseconds(2000));
}

TEST_F(CodexLaunchTest, ABrokenTestInstanceFailsBeforeTheStart) {
    fs::create_directories(home_.data_dir());
    write_text(home_.data_dir() / "codex-instance.json", "{broken");
    fs::path app = dir_ / "app";
    fs::path out = dir_ / "dump.txt";
    write_script(app / "ChatGPT", "echo started > '" + out.string() + "'\n");
    auto r = launch(state(), app, 9229, relay_settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Codex 测试实例配置格式错误");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(CodexLaunchTest, AMissingExecutableIsReportedWithItsName) {
    auto r = launch(state(), dir_ / "empty-install", 9229, relay_settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to launch Codex executable " + (dir_ / "empty-install" / "Codex.exe").string());
    EXPECT_TRUE(r.error().cause());
}

// ---- host process operations ----------------------------------------------------------------

TEST_F(CodexLaunchTest, ChildCheckReportsTheExitOnce) {
    auto st = state();
    EXPECT_EQ(launcher_codex_child_exited_check(*st), std::nullopt);  // no child stored
    fs::path app = dir_ / "app";
    testlib::Gate gate(dir_ / "gate");  // the child runs until the test opens it
    write_script(app / "ChatGPT", "read x < '" + gate.path().string() + "'; exit 1\n");
    ASSERT_TRUE(launch(st, app, 9229, relay_settings()));
    EXPECT_EQ(launcher_codex_child_exited_check(*st), true);
    {
        auto held = rt_.block_on_for_tests([](std::shared_ptr<LauncherProcessState> s) -> Task<bool> {
            auto guard = co_await s->codex_child.lock();
            co_return launcher_codex_child_exited_check(*s).has_value();
        }(st));
        EXPECT_FALSE(held);  // while another holder has the child: no answer
    }
    gate.open();
    std::optional<bool> answer = true;
    while (answer == true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        answer = launcher_codex_child_exited_check(*st);
    }
    EXPECT_EQ(answer, false);
    EXPECT_EQ(launcher_codex_child_exited_check(*st), false);
    auto text = log();
    auto first = text.find("launcher.codex_child_exited");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("launcher.codex_child_exited", first + 1), std::string::npos);
    EXPECT_NE(text.find("exit_code=1 success=false"), std::string::npos);
}

TEST_F(CodexLaunchTest, WaitReturnsOnTheThirdEmptyCheckAfterTheChildEnds) {
    auto st = state();
    fs::path app = dir_ / "app";
    write_script(app / "ChatGPT", "sleep 0.5\n");
    auto r = launch(st, app, 9229, relay_settings());
    ASSERT_TRUE(r);
    auto t0 = std::chrono::steady_clock::now();
    auto done = rt_.block_on_for_tests(launcher_wait_codex_exit(st, *r, std::chrono::milliseconds(300)));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(done);
    // the child's 0.5 s, then checks at 0, 0.3 and 0.6 s
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, testlib::kHangGuard);
    EXPECT_EQ(launcher_codex_child_exited_check(*st), std::nullopt);  // the wait took the child out
}

TEST_F(CodexLaunchTest, WaitForAPackagedProcessThatIsGoneFailsAtOnce) {
    auto r = rt_.block_on_for_tests(launcher_wait_codex_exit(state(), Packaged{"id", "", 0x7ffffff0u}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to open Windows process id 2147483632");
}

TEST_F(CodexLaunchTest, TerminateEndsTheChildAndAsksTheBundleToQuit) {
    auto st = state();
    fs::path app = dir_ / "app";
    write_script(app / "ChatGPT", "sleep 30\n");
    auto r = launch(st, app, 9229, relay_settings());
    ASSERT_TRUE(r);
    std::uint32_t pid = 0;
    {
        auto held = st->codex_child.try_lock();
        ASSERT_TRUE(held && **held);
        pid = (**held)->pid();
    }
    rt_.block_on_for_tests(launcher_terminate_codex(st, *r));
    EXPECT_FALSE(platform::process_running(pid));

    fs::path out = dir_ / "osascript.txt";
    write_script(dir_ / "bin" / "osascript", "printf '%s\\n' \"$@\" > '" + out.string() + "'\n");
    ScopedEnv path("PATH", (dir_ / "bin").string());
    Spawned open{{"open", "-W", "-a", "/Applications/Co\"dex.app"}, true, false};
    rt_.block_on_for_tests(launcher_terminate_codex(st, open));
    EXPECT_EQ(dump(out), "-e\non run argv\n-e\ntell application (item 1 of argv) to quit\n-e\nend run\nCo\"dex\n");
    fs::remove(out);
    rt_.block_on_for_tests(launcher_terminate_codex(st, Spawned{{"open", "-W", "-a"}, true, false}));  // "-a" last: no request
    rt_.block_on_for_tests(launcher_terminate_codex(st, Spawned{{"open", "-a", "/A/Codex.app"}, true, true}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(out));
}

TEST(QuitRequestTest, TheNameIsAnArgument) {
    EXPECT_EQ(codex_quit_macos("/Applications/Codex.app").back(), "Codex");
    EXPECT_EQ(codex_quit_macos("/Applications/My \"App\".app/").back(), "My \"App\"");
    EXPECT_EQ(codex_quit_macos("/").back(), "Codex");
    auto argv = codex_quit_macos("/A/x\\\" to quit\nend tell.app");
    EXPECT_EQ(argv.size(), 8u);
    EXPECT_EQ(argv[4], "tell application (item 1 of argv) to quit");
}

TEST_F(CodexLaunchTest, WatchdogRestartStopsTheOneItReplaces) {
    auto st = state();
    rt_.block_on_for_tests(launcher_restart_background_task(st, 9229, 57321));
    EXPECT_EQ(fake_.watchdogs_ended, 0);
    rt_.block_on_for_tests(launcher_restart_background_task(st, 9229, 57321));
    EXPECT_EQ(fake_.watchdogs_ended, 1);  // ended before the restart returned
    rt_.block_on_for_tests(launcher_stop_background_task(st));
    EXPECT_EQ(fake_.watchdogs_ended, 2);
    EXPECT_EQ(fake_.watchdogs_started, 2);
    // All slots empty: the stop returns, and has nothing to end or wait for.
    rt_.block_on_for_tests(launcher_stop_background_task(st));
    EXPECT_EQ(fake_.watchdogs_ended, 2);
    EXPECT_EQ(fake_.watchdogs_started, 2);
}

TEST_F(CodexLaunchTest, PortsAndAppDirectory) {
    auto profile = state(settings::CodexClientProfile{"/nowhere/app", "/h", "/u", 0, 0, ActiveSelection::unset()});
    EXPECT_EQ(launcher_effective_debug_port(*profile, 9229, PortOrigin::Chosen), 9229);
    auto plain = std::make_shared<LauncherProcessState>(std::nullopt, fake_.with_real_probes());
    std::uint16_t taken = 0;
    {
        // Holds a port so that the probe must move away from it.
        auto holder = platform::ChildProcess::start("/usr/bin/perl",
            {"-MIO::Socket::INET", "-e",
             "my $s = IO::Socket::INET->new(LocalAddr=>'127.0.0.1',LocalPort=>0,Listen=>5) or die; print $s->sockport, qq(\\n); "
             "STDOUT->flush; sleep 30"},
            platform::quiet_spawn_options());
        ASSERT_TRUE(holder);
        char buf[16] = {};
        auto n = ::read(holder->stdout_fd(), buf, sizeof(buf) - 1);
        ASSERT_GT(n, 0);
        taken = static_cast<std::uint16_t>(std::atoi(buf));
        auto moved = *launcher_effective_helper_port(*plain, taken, PortOrigin::Chosen);
        EXPECT_NE(moved, taken);
        EXPECT_NE(moved, 0);
        EXPECT_EQ(launcher_effective_helper_port(*profile, taken, PortOrigin::Chosen), taken);
        (void)holder->kill();
        (void)holder->wait_for(std::chrono::milliseconds(2000));
    }
    EXPECT_EQ(launcher_effective_debug_port(*plain, 0, PortOrigin::Chosen), 0);
    auto missing = codex_app_dir_resolve(*profile, std::nullopt, relay_settings());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), kAppDirNotFound);
}

// With a client profile the folder looked in is the given path, else the
// profile's own app folder; a given path that holds no app is not replaced by
// the profile's.
TEST_F(CodexLaunchTest, AClientProfilesAppDirectory) {
    fs::path app = dir_ / "profile-app";
    fs::create_directories(app);
    auto profile = state(settings::CodexClientProfile{app.string(), "/h", "/u", 0, 0, ActiveSelection::unset()});
    struct Case {
        std::optional<fs::path> given;
        std::optional<fs::path> found;
    } cases[] = {
        {std::nullopt, app},
        {app, app},
        {dir_ / "gone", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = codex_app_dir_resolve(*profile, c.given, relay_settings());
        EXPECT_EQ(r ? std::optional<fs::path>(*r) : std::nullopt, c.found) << (c.given ? c.given->string() : "none");
    }
}

}  // namespace
}  // namespace vv::launcher
