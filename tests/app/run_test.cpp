// The launcher run over a recording LauncherHost and a fake launch port:
// the order of stages, what is stopped on failure, the onboarding road with
// the manager stand-in, the take-over road and the shutdown request.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/guard.h"
#include "app/port_fakes.h"
#include "app/ports.h"
#include "app/run.h"
#include "async/runtime.h"
#include "async/timer.h"
#include "platform/fs.h"
#include "platform/loopback.h"
#include "platform/port_owner.h"
#include "support/paths.h"
#include "testlib/fixtures.h"
#include "testlib/settings_store.h"

namespace vv::app {
namespace {

using namespace std::chrono_literals;
using testlib::ScopedEnv;
using testlib::ScopedHome;

class RecordingHost : public LauncherHost {
public:
    std::mutex m;
    std::vector<std::string> calls;
    Result<fs::path> app_dir = fs::path("/apps/Codex");
    Status wait_result{};
    bool wait_forever = false;
    settings::BackendSettings settings = settings::settings_default();

    void note(std::string c) {
        std::lock_guard lock(m);
        calls.push_back(std::move(c));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(m);
        return calls;
    }

    Result<fs::path> resolve_app_dir(std::optional<fs::path>, const settings::BackendSettings&) override {
        note("resolve_app_dir");
        return app_dir;
    }
    Result<std::uint16_t> effective_debug_port(std::uint16_t p, launcher::PortOrigin) override { return p; }
    Result<std::uint16_t> effective_helper_port(std::uint16_t p, launcher::PortOrigin) override { return p; }
    Task<Result<settings::BackendSettings>> resolve_profile() override {
        note("resolve_profile");
        co_return settings;
    }
    Task<Status> request_session_repair() override { co_return Status{}; }
    Task<Status> apply_relay_config(settings::BackendSettings, std::uint16_t) override { co_return Status{}; }
    Task<Status> patch_computer_use(settings::BackendSettings) override { co_return Status{}; }
    Task<Status> start_helper(std::uint16_t) override {
        note("start_helper");
        co_return Status{};
    }
    Task<Result<launcher::CodexLaunchOutcome>> launch_codex(fs::path, std::uint16_t, settings::BackendSettings) override {
        note("launch_codex");
        co_return std::unexpected(Error("no Codex here"));
    }
    Task<std::optional<bool>> check_codex_child() override { co_return std::nullopt; }
    Task<bool> ensure_injection(std::uint16_t, std::uint16_t, fs::path) override {
        note("ensure_injection");
        co_return false;
    }
    Task<Status> restart_bridge_watchdog(std::uint16_t, std::uint16_t, fs::path) override {
        note("restart_bridge_watchdog");
        co_return Status{};
    }
    Task<Status> restart_computer_use_guard(settings::BackendSettings) override { co_return Status{}; }
    Task<void> report_status(std::string s) override {
        note("report_status:" + s);
        co_return;
    }
    Task<Status> wait_codex_exit(LaunchRecord) override {
        note("wait_codex_exit");
        if (wait_forever) co_await async::sleep_for(std::chrono::hours(1));
        co_return wait_result;
    }
    Task<void> stop_background_tasks(std::uint16_t) override {
        note("stop_background_tasks");
        co_return;
    }
    Task<Status> terminate_codex(LaunchRecord) override {
        note("terminate_codex");
        co_return Status{};
    }
};

// The coordinator's stand-in: plays the stages up to `fail_at` ("" succeeds).
class FakeLaunch : public testing::RefusingLaunch {
public:
    std::string fail_at;
    bool start_helper = true;
    bool quit_after_start = false;
    RecordingHost* host = nullptr;
    Task<Result<LaunchOutcome>> launch_codex(std::shared_ptr<LaunchContext> ctx) override {
        host->note("coordinator");
        if (fail_at == "codex_configuration") co_return std::unexpected(Error("config failed"));
        ctx->fault_code = "codex_helper";
        if (start_helper) ctx->helper_started = true;
        if (fail_at == "codex_helper") co_return std::unexpected(Error("helper failed"));
        ctx->fault_code = "codex_launch";
        if (fail_at == "codex_launch") co_return std::unexpected(Error("launch failed"));
        ctx->launch_record = LaunchRecord{42, ctx->app_dir, false, std::nullopt};
        ctx->codex_alive = !quit_after_start;
        ctx->fault_code = "codex_post_launch";
        if (fail_at == "codex_post_launch") co_return std::unexpected(Error("Codex 启动后意外退出"));
        co_return LaunchOutcome{*ctx->launch_record, ctx->host, ctx->helper_port, ctx->helper_started};
    }
};

std::uint16_t free_port() {
    auto l = platform::TcpListener::bind_ipv4_loopback(0);
    return l ? l->port() : 0;
}

class RunTest : public ::testing::Test {
protected:
    void SetUp() override { launch_->host = host_.get(); }

    void write_settings(bool onboarded, settings::ActiveSelection sel = settings::ActiveSelection::official_live()) {
        auto s = settings::settings_default();
        s.vandrelOnboardingCompleted = onboarded;
        settings::settings_set_active_selection(s, sel);
        ASSERT_TRUE(testlib::relay_rules_store()->save(*support::settings_file_path(), s));
        host_->settings = s;
    }

    Status run(std::vector<std::string> args, std::shared_ptr<async::Event> shutdown = std::make_shared<async::Event>()) {
        args.insert(args.begin(), "vandrel-vivaze");
        // The desktop is left alone: no shortcut written, no window activated.
        Ports ports = app_ports();
        ports.launch = launch_;
        ports.desktop = std::make_shared<testing::RefusingDesktop>();
        RunEnv env(ports);
        env.host_factory = [h = host_](const LauncherState&) { return std::static_pointer_cast<LauncherHost>(h); };
        env.shutdown = shutdown;
        env.app_pids = [pids = pids_, asked = pids_asked_, on_ask = on_pids_asked_](const fs::path&) {
            ++*asked;
            if (*on_ask) (*on_ask)(*asked);
            return *pids;
        };
        LauncherOptions options = launcher_options_parse(*ports.settings_store, args);
        return rt_.block_on_for_tests(launcher_run(args, options, env));
    }

    bool guard_free() { return std::holds_alternative<GuardAcquired>(launcher_guard_acquire(9229, std::nullopt, false)); }
    std::string status_file() { return testlib::read_text(home_.data_dir() / "latest-status.json"); }
    std::string log() { return testlib::read_text(home_.data_dir() / "vandrel-vivaze.log"); }

    ScopedHome home_;
    ScopedEnv guard_port_{"TARNWICK_GUARD_PORT", std::to_string(free_port())};
    async::Runtime rt_{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
    std::shared_ptr<FakeLaunch> launch_ = std::make_shared<FakeLaunch>();
    std::shared_ptr<std::vector<std::uint32_t>> pids_ = std::make_shared<std::vector<std::uint32_t>>();
    // How often the run asked for the app's processes, and what happens at each question.
    std::shared_ptr<int> pids_asked_ = std::make_shared<int>(0);
    std::shared_ptr<std::function<void(int)>> on_pids_asked_ = std::make_shared<std::function<void(int)>>();
};

// Puts the manager stand-in beside the test program, where the launcher looks
// for its siblings. Written under a temporary name and renamed, so parallel
// tests always see a complete script.
void install_manager_standin() {
    fs::path dir = platform::current_executable()->parent_path();
    fs::path target = dir / "vandrel-vivaze-manager";
    fs::path temp = dir / ("vandrel-vivaze-manager.tmp" + platform::random_suffix());
    std::error_code ec;
    fs::copy_file(fs::path(VV_SOURCE_DIR) / "tests/support/standins/app-manager.sh", temp, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(platform::make_executable(temp));
    fs::rename(temp, target, ec);
    ASSERT_FALSE(ec) << ec.message();
}

std::string wait_for_record(const fs::path& record, std::size_t starts) {
    for (int i = 0; i < 100; ++i) {
        std::string text = testlib::read_text(record);
        std::size_t n = 0;
        for (std::size_t at = text.find("--\n"); at != std::string::npos; at = text.find("--\n", at + 1))
            if (at == 0 || text[at - 1] == '\n') ++n;
        if (n >= starts) return text;
        std::this_thread::sleep_for(50ms);
    }
    return testlib::read_text(record);
}

TEST_F(RunTest, LaunchFailingInCodexLaunchStopsTheHelperButLeavesCodexAlone) {
    write_settings(true);
    launch_->fail_at = "codex_launch";
    auto r = run({"--background"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "launch failed");
    EXPECT_EQ(host_->seen(), (std::vector<std::string>{"resolve_profile", "resolve_app_dir", "coordinator",
                                                       "stop_background_tasks", "report_status:failed"}));
    auto status = nlohmann::json::parse(status_file());
    EXPECT_EQ(status["status"], "failed");
    EXPECT_EQ(status["message"], "Codex 启动失败：launch failed");
    EXPECT_EQ(status["codex_app"], "/apps/Codex");
    auto fq = testlib::read_text(home_.data_dir() / "fault-queue.json");
    EXPECT_NE(fq.find("codex_launch"), std::string::npos) << fq;
    EXPECT_TRUE(guard_free());
}

TEST_F(RunTest, CodexQuittingRightAfterItsStartIsTerminatedBeforeTheStatus) {
    write_settings(true);
    launch_->fail_at = "codex_post_launch";
    launch_->quit_after_start = true;
    launch_->start_helper = false;
    ASSERT_FALSE(run({"--background"}));
    EXPECT_EQ(host_->seen(), (std::vector<std::string>{"resolve_profile", "resolve_app_dir", "coordinator",
                                                       "terminate_codex", "report_status:failed"}));
    EXPECT_TRUE(guard_free());
}

TEST_F(RunTest, FailureBeforeTheFirstStageIsAConfigurationFault) {
    write_settings(true);
    launch_->fail_at = "codex_configuration";
    ASSERT_FALSE(run({"--background"}));
    auto fq = testlib::read_text(home_.data_dir() / "fault-queue.json");
    EXPECT_NE(fq.find("codex_configuration"), std::string::npos) << fq;
}

TEST_F(RunTest, AppDirectoryMissingIsReportedAndReleasesTheGuard) {
    write_settings(true);
    host_->app_dir = std::unexpected(Error("未找到 Codex 桌面应用安装目录。"));
    auto r = run({"--background"});
    ASSERT_FALSE(r);
    EXPECT_EQ(host_->seen(), (std::vector<std::string>{"resolve_profile", "resolve_app_dir", "report_status:failed"}));
    EXPECT_NE(log().find("launcher.resolve_app_dir_failed"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(status_file())["codex_app"], "");
    EXPECT_TRUE(guard_free());
}

TEST_F(RunTest, KeepAliveStopsTasksOnlyWhenTheHelperStartedHere) {
    write_settings(true);
    host_->wait_result = std::unexpected(Error("wait failed"));
    auto r = run({"--background"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "wait failed");
    auto calls = host_->seen();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "wait_codex_exit");
    EXPECT_EQ(calls.back(), "stop_background_tasks");
    EXPECT_TRUE(guard_free());

    host_->calls.clear();
    host_->wait_result = Status{};
    launch_->start_helper = false;
    EXPECT_TRUE(run({"--background"}));
    EXPECT_EQ(host_->seen().back(), "wait_codex_exit");
}

TEST_F(RunTest, ShutdownRequestEndsTheKeepAliveCleanly) {
    write_settings(true);
    host_->wait_forever = true;
    auto shutdown = std::make_shared<async::Event>();
    std::thread stopper([shutdown] {
        std::this_thread::sleep_for(200ms);
        shutdown->set();
    });
    auto r = run({"--background"}, shutdown);
    stopper.join();
    EXPECT_TRUE(r);
    EXPECT_EQ(host_->seen().back(), "stop_background_tasks");
    EXPECT_TRUE(guard_free());
    // No reader takes the start's "running" for now.
    auto status = nlohmann::json::parse(status_file());
    EXPECT_EQ(status["status"], "ended");
    EXPECT_EQ(status["codex_app"], "/apps/Codex");
}

TEST_F(RunTest, UnreadableSettingsAreNeverSavedOver) {
    fs::path path = *support::settings_file_path();
    std::string damaged = "{\"vandrelOnboardingCompleted\": true, \"x\": \"\xff\xfe\"}";
    testlib::write_text(path, damaged);
    ASSERT_FALSE(testlib::relay_rules_store()->load(path));
    (void)run({"--background"});
    EXPECT_EQ(testlib::read_text(path), damaged);
    EXPECT_TRUE(host_->seen().empty());  // onboarding handed to the manager, no launch
    EXPECT_TRUE(guard_free());
}

TEST_F(RunTest, BackgroundStartWhileAnotherLauncherRunsTouchesNothing) {
    write_settings(true);
    auto held = launcher_guard_acquire(9229, std::nullopt, false);
    ASSERT_TRUE(std::holds_alternative<GuardAcquired>(held));
    EXPECT_TRUE(run({"--background"}));
    EXPECT_TRUE(host_->seen().empty());
    EXPECT_NE(log().find("launcher.already_running"), std::string::npos);
}

TEST_F(RunTest, TakeOverWithOfficialSelectionReportsRunningWithoutAHelper) {
    write_settings(true, settings::ActiveSelection::official_live());
    auto held = launcher_guard_acquire(9229, std::nullopt, false);
    ASSERT_TRUE(std::holds_alternative<GuardAcquired>(held));
    EXPECT_TRUE(run({}));
    EXPECT_EQ(host_->seen(), (std::vector<std::string>{"resolve_profile", "resolve_app_dir", "launch_codex",
                                                       "report_status:running"}));
    auto l = log();
    EXPECT_NE(l.find("launcher.activate_existing_codex"), std::string::npos);
    EXPECT_NE(l.find("launch_ok=false launch_error=no Codex here"), std::string::npos) << l;
}

TEST_F(RunTest, TakeOverThatStartedServicesLivesUntilShutdown) {
    write_settings(true, settings::ActiveSelection::relay("default"));
    auto held = launcher_guard_acquire(9229, std::nullopt, false);
    ASSERT_TRUE(std::holds_alternative<GuardAcquired>(held));
    auto shutdown = std::make_shared<async::Event>();
    // The running Codex app was found: the services started for it stay
    // while its processes run (here until the shutdown request, which comes
    // once the wait has found them running).
    *pids_ = {4242};
    *on_pids_asked_ = [shutdown](int asked) {
        if (asked == 2) shutdown->set();
    };
    EXPECT_TRUE(run({}, shutdown));
    EXPECT_EQ(*pids_asked_, 2);  // the activation's question, then the wait's first check
    auto calls = host_->seen();
    EXPECT_EQ(calls.front(), "resolve_profile");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "start_helper"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "report_status:running_degraded"), calls.end());
    EXPECT_EQ(calls.back(), "stop_background_tasks");
}

TEST_F(RunTest, OnboardingRoadSelectsThePresetSavesAndHandsOverToTheManager) {
    install_manager_standin();
    fs::path record = home_.path() / "manager-args";
    ScopedEnv rec("VV_MANAGER_RECORD", record.string());
    EXPECT_TRUE(run({"--background"}));
    EXPECT_EQ(wait_for_record(record, 1), "--onboarding\n--\n");
    auto saved = testlib::relay_rules_store()->load(*support::settings_file_path());
    ASSERT_TRUE(saved);
    auto sel = settings::settings_effective_selection(*saved);
    ASSERT_TRUE(sel.is_relay());
    bool preset = false;
    for (const auto& p : saved->relayProfiles) preset = preset || (p.id == sel.profileId && settings::is_vandrel_relay_profile(p));
    EXPECT_TRUE(preset);
    EXPECT_TRUE(host_->seen().empty());  // Codex is not launched
    EXPECT_TRUE(guard_free());
}

TEST_F(RunTest, ForegroundStartOpensTheManagerBeforeTheLaunch) {
    install_manager_standin();
    write_settings(true);
    fs::path record = home_.path() / "manager-args";
    ScopedEnv rec("VV_MANAGER_RECORD", record.string());
    EXPECT_TRUE(run({}));
    EXPECT_EQ(wait_for_record(record, 1), "--\n");  // no arguments
    EXPECT_EQ(host_->seen().front(), "resolve_profile");
}

}  // namespace
}  // namespace vv::app
