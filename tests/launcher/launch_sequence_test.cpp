#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/timer.h"
#include "launcher/launch_sequence.h"
#include "launcher/launch_status.h"
#include "testlib/fixtures.h"
#include "testlib/profiles_as_read.h"

namespace vv::launcher {
namespace {

using settings::ActiveSelection;
using testlib::read_text;

// A host that records each call and answers as the case scripts it.
class RecordingHost : public LaunchSteps, public LaunchServices {
public:
    std::vector<std::string> calls;
    std::uint16_t applied_port = 0, helper_port = 0;
    bool relay_fails = false, helper_fails = false, launch_fails = false, repair_fails = false, guard_fails = false,
         watchdog_fails = false, cache_fails = false;
    bool injects = true;
    std::optional<bool> child = true;
    Json sanitize_counts = Json{{"scanned", 3}, {"updated", 0}};

    Task<Status> apply_relay_config(settings::BackendSettings, std::uint16_t port) override {
        calls.push_back("apply_relay_config");
        applied_port = port;
        co_return answer(relay_fails, "relay config failed");
    }
    Task<Status> patch_computer_use(settings::BackendSettings) override {
        calls.push_back("patch_computer_use");
        co_return Status{};
    }
    Task<Status> start_helper(std::uint16_t port) override {
        calls.push_back("start_helper");
        helper_port = port;
        co_return answer(helper_fails, "helper failed");
    }
    Task<Result<CodexLaunchOutcome>> launch_codex(fs::path, std::uint16_t, settings::BackendSettings) override {
        calls.push_back("launch_codex");
        if (launch_fails) co_return fail("launch failed");
        co_return CodexLaunchOutcome(Spawned{{"Codex.exe"}, false, std::nullopt});
    }
    Task<Status> request_session_repair() override {
        calls.push_back("request_session_repair");
        co_return answer(repair_fails, "repair busy");
    }
    Task<Status> restart_computer_use_guard(settings::BackendSettings) override {
        calls.push_back("restart_computer_use_guard");
        co_return answer(guard_fails, "guard failed");
    }
    Task<bool> ensure_injection(std::uint16_t, std::uint16_t, fs::path) override {
        calls.push_back("ensure_injection");
        co_return injects;
    }
    Task<Status> restart_bridge_watchdog(std::uint16_t, std::uint16_t, fs::path) override {
        calls.push_back("restart_bridge_watchdog");
        co_return answer(watchdog_fails, "watchdog failed");
    }
    Task<std::optional<bool>> check_codex_child() override {
        calls.push_back("check_codex_child");
        co_return child;
    }
    Task<void> report_status(std::string status) override {
        calls.push_back("report_status:" + status);
        co_return;
    }
    Status models_cache_touch(const fs::path&) override {
        if (cache_fails) return fail("cache unwritable");
        return {};
    }
    Result<Json> codex_sqlite_sanitize_model_suffixes(const fs::path&) override { return sanitize_counts; }
    fs::path codex_home_default() override { return codex_home; }
    fs::path codex_home = ".codex";

    // The DevTools side of the local-storage clean-up, when a case scripts it;
    // without targets it fails on its first step.
    std::optional<std::vector<CdpTarget>> targets;
    std::vector<std::uint16_t> listed_ports;
    std::function<Task<Result<Json>>()> evaluation;
    Task<Result<std::vector<CdpTarget>>> cdp_list_targets(std::uint16_t port) override {
        listed_ports.push_back(port);
        if (!targets) co_return fail("connection refused");
        co_return *targets;
    }
    Result<CdpTarget> pick_injectable_target(const std::vector<CdpTarget>& list) override {
        if (list.empty()) return fail("No injectable page target found");
        return list.front();
    }
    Task<Result<Json>> cdp_evaluate_once(std::string, std::string) override { co_return co_await evaluation(); }

private:
    static Status answer(bool fails, const char* text) {
        if (fails) return fail(text);
        return {};
    }
};

settings::BackendSettings base_settings() {
    auto s = settings::settings_default();
    s.vandrelOnboardingCompleted = true;
    s.providerSyncEnabled = true;
    settings::RelayProfile direct;
    direct.id = "direct";
    direct.name = "direct";
    direct.relayMode = settings::RelayMode::Official;
    s.relayProfiles = {direct};
    settings::settings_set_active_selection(s, ActiveSelection::relay("direct"));
    return s;
}

void with_aggregate(settings::BackendSettings& s) {
    settings::RelayProfile agg;
    agg.id = "agg";
    agg.name = "agg";
    agg.relayMode = settings::RelayMode::Aggregate;
    s.relayProfiles.push_back(agg);
    s.aggregateRelayProfiles = {settings::AggregateRelayProfile{"agg", "agg", {}, {}}};
    settings::settings_set_active_selection(s, ActiveSelection::relay("agg"));
}

void no_enhancements(settings::BackendSettings& s) {
    s.enhancementsEnabled = false;
    s.codexAppSessionDelete = false;
    s.codexAppMarkdownExport = false;
}

class LaunchSequenceTest : public ::testing::Test {
protected:
    std::shared_ptr<LaunchContext> context(settings::BackendSettings s) {
        auto ctx = std::make_shared<LaunchContext>();
        ctx->settings = std::move(s);
        ctx->settings_store = testlib::profiles_as_read_store();
        ctx->status_path = home_.data_dir() / "latest-status.json";
        ctx->helper_port = 40000;
        ctx->host = host_;
        ctx->services = host_;
        ctx->app_dir = "/opt/codex";
        ctx->debug_port = 9229;
        return ctx;
    }
    Result<LaunchedCodex> run(const std::shared_ptr<LaunchContext>& ctx) {
        return rt_.block_on_for_tests(launcher_launch_codex(ctx));
    }
    std::optional<LaunchStatus> status() {
        auto r = launch_status_read(home_.data_dir() / "latest-status.json");
        return r ? *r : std::nullopt;
    }
    std::string log() { return read_text(home_.data_dir() / "vandrel-vivaze.log"); }

    testlib::ScopedHome home_;
    async::Runtime rt_{async::RuntimeOptions{2, 4}};
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
};

TEST_F(LaunchSequenceTest, FullRunOnTheCallersHelperPort) {
    auto s = base_settings();
    with_aggregate(s);
    auto ctx = context(s);
    auto r = run(ctx);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(host_->calls, (std::vector<std::string>{"apply_relay_config", "start_helper", "launch_codex",
                                                      "request_session_repair", "ensure_injection",
                                                      "restart_bridge_watchdog", "report_status:running"}));
    // The caller's port (the command line's, or the test instance's) is the
    // one the configuration names and the helper listens on.
    EXPECT_EQ(host_->applied_port, 40000);
    EXPECT_EQ(host_->helper_port, 40000);
    EXPECT_EQ(r->helper_port, 40000);
    EXPECT_TRUE(r->helper_started);
    EXPECT_EQ(ctx->stage, kStagePostLaunch);
    EXPECT_FALSE(ctx->keep_codex_on_failure);
    auto st = status();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, "running");
    EXPECT_EQ(st->message, kStatusReadyMessage);
    EXPECT_EQ(st->debug_port, 9229);
    EXPECT_EQ(st->codex_app, "/opt/codex");
    // Without the DevTools service the clean-up is logged as failed and the launch goes on.
    EXPECT_NE(log().find("codex_local_storage.sanitize_model_suffixes_failed"), std::string::npos);
    EXPECT_NE(log().find("failed to list CDP targets"), std::string::npos);
}

TEST_F(LaunchSequenceTest, NeitherHelperNorEnhancements) {
    auto s = base_settings();
    s.vandrelOnboardingCompleted = false;
    s.providerSyncEnabled = false;
    no_enhancements(s);
    auto ctx = context(s);
    auto r = run(ctx);
    ASSERT_TRUE(r);
    EXPECT_EQ(host_->calls, (std::vector<std::string>{"launch_codex", "report_status:running"}));
    EXPECT_FALSE(r->helper_started);
    EXPECT_EQ(r->helper_port, 40000);  // the caller's port stays
    EXPECT_EQ(status()->status, "running");
}

TEST_F(LaunchSequenceTest, ClientProfileKeepsTheCallersHelperPort) {
    auto s = base_settings();
    with_aggregate(s);
    auto ctx = context(s);
    ctx->client_paths = settings::CodexClientProfile{"/p/app", "/p/home", "/p/data", 0, 0, ActiveSelection::unset()};
    ASSERT_TRUE(run(ctx));
    EXPECT_EQ(host_->applied_port, 40000);
    EXPECT_EQ(host_->helper_port, 40000);
}

TEST_F(LaunchSequenceTest, InjectionGivesUp) {
    struct Case {
        std::optional<bool> child;
        bool ok;
    } cases[] = {{true, true}, {std::nullopt, true}, {false, false}};
    for (const auto& c : cases) {
        host_ = std::make_shared<RecordingHost>();
        host_->injects = false;
        host_->child = c.child;
        auto ctx = context(base_settings());
        auto r = run(ctx);
        ASSERT_EQ(r.has_value(), c.ok);
        EXPECT_TRUE(ctx->launched);
        if (c.ok) {
            EXPECT_EQ(host_->calls.back(), "report_status:running_degraded");
            EXPECT_EQ(status()->status, "running_degraded");
            EXPECT_EQ(status()->message, kStatusDegradedMessage);
            EXPECT_TRUE(ctx->keep_codex_on_failure);
        } else {
            EXPECT_EQ(r.error().message(), kCodexExitedAfterLaunch);
            EXPECT_FALSE(ctx->keep_codex_on_failure);
            EXPECT_EQ(ctx->stage, kStagePostLaunch);
        }
    }
}

TEST_F(LaunchSequenceTest, FailuresAndTheStageTheyLeave) {
    struct Case {
        const char* name;
        std::function<void(RecordingHost&, settings::BackendSettings&)> setup;
        const char* stage;
        bool launched;
        bool keep;
        bool helper_started;
    } cases[] = {
        {"relay", [](RecordingHost& h, auto&) { h.relay_fails = true; }, kStageConfiguration, false, false, false},
        {"helper", [](RecordingHost& h, auto&) { h.helper_fails = true; }, kStageHelper, false, false, false},
        {"launch", [](RecordingHost& h, auto&) { h.launch_fails = true; }, kStageLaunch, false, false, true},
        {"guard",
         [](RecordingHost& h, settings::BackendSettings& s) {
             h.guard_fails = true;
             s.computerUseGuardEnabled = true;
         },
         kStagePostLaunch, true, true, true},
        {"watchdog", [](RecordingHost& h, auto&) { h.watchdog_fails = true; }, kStagePostLaunch, true, false, true},
    };
    for (const auto& c : cases) {
        host_ = std::make_shared<RecordingHost>();
        auto s = base_settings();
        c.setup(*host_, s);
        auto ctx = context(s);
        auto r = run(ctx);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(ctx->stage, c.stage) << c.name;
        EXPECT_EQ(ctx->launched.has_value(), c.launched) << c.name;
        EXPECT_EQ(ctx->keep_codex_on_failure, c.keep) << c.name;
        EXPECT_EQ(ctx->helper_started, c.helper_started) << c.name;
        EXPECT_FALSE(status()) << c.name;  // a failed run writes no status
    }
}

TEST_F(LaunchSequenceTest, LoggedOnlyFailures) {
    host_->cache_fails = true;
    host_->repair_fails = true;
    host_->sanitize_counts = Json{{"scanned", 10}, {"updated", 2}};
    ASSERT_TRUE(run(context(base_settings())));
    auto text = log();
    EXPECT_NE(text.find("launcher.touch_models_cache_failed"), std::string::npos);
    EXPECT_NE(text.find("launcher.session_repair_start_failed"), std::string::npos);
    EXPECT_NE(text.find("launcher.sanitize_historical_model_suffixes "), std::string::npos);
    EXPECT_NE(text.find("scanned=10 updated=2"), std::string::npos);
}

TEST_F(LaunchSequenceTest, LocalStorageCleanUpReportsWhatThePageSaid) {
    // The port asked is the one the app was started with, also when a test
    // instance names another.
    testlib::ScopedEnv instance("VANDREL_TEST_INSTANCE_ROOT", (home_.path() / "instance").string());
    testlib::write_text(home_.path() / "instance" / "codex-instance.json", "{broken");
    CdpTarget page;
    page.id = "p";
    page.type = "page";
    page.webSocketDebuggerUrl = "ws://127.0.0.1:9229/devtools/page/p";
    auto answer = [](Result<Json> r) { return [r]() -> Task<Result<Json>> { co_return r; }; };
    struct Case {
        const char* name;
        std::optional<std::vector<CdpTarget>> targets;
        std::function<Task<Result<Json>>()> evaluation;
        const char* logged;
    };
    const Case cases[] = {
        {"no target list", std::nullopt, nullptr,
         "codex_local_storage.sanitize_model_suffixes_failed [src/launcher/launch_sequence.cpp"},
        {"no page", std::vector<CdpTarget>{}, nullptr, "error=No injectable page target found"},
        {"the page threw", std::vector<CdpTarget>{page},
         answer(fail("Runtime.evaluate raised an exception: {\"text\":\"SecurityError\"}")),
         "error=CDP Runtime.evaluate failed：Runtime.evaluate raised an exception: {\"text\":\"SecurityError\"}"},
        {"cleaned", std::vector<CdpTarget>{page},
         answer(Json{{"result", {{"type", "object"}, {"value", {{"changed", true}, {"cleanedTurns", 2}}}}}}),
         "codex_local_storage.sanitize_model_suffixes [src/launcher/launch_sequence.cpp"},
    };
    for (const auto& c : cases) {
        testlib::write_text(home_.data_dir() / "vandrel-vivaze.log", "");
        host_->targets = c.targets;
        host_->evaluation = c.evaluation;
        host_->listed_ports.clear();
        rt_.block_on_for_tests(codex_local_storage_sanitize_model_suffixes(host_, 47001));
        EXPECT_EQ(host_->listed_ports, std::vector<std::uint16_t>{47001}) << c.name;
        EXPECT_NE(log().find(c.logged), std::string::npos) << c.name << "\n" << log();
    }
    EXPECT_NE(log().find("debug_port=47001 changed=true cleaned_turns=2"), std::string::npos) << log();
}

TEST_F(LaunchSequenceTest, LocalStorageCleanUpThatNeverAnswersTimesOut) {
    CdpTarget page;
    page.type = "page";
    page.webSocketDebuggerUrl = "ws://127.0.0.1:9229/devtools/page/p";
    host_->targets = std::vector<CdpTarget>{page};
    host_->evaluation = []() -> Task<Result<Json>> {
        co_await async::sleep_for(std::chrono::hours(1));
        co_return Json::object();
    };
    rt_.block_on_for_tests(codex_local_storage_sanitize_model_suffixes(host_, 9229));
    EXPECT_NE(log().find("error=CDP localStorage sanitize timed out"), std::string::npos) << log();
}

TEST_F(LaunchSequenceTest, FailedStatusBeforeTheApp) {
    auto path = home_.data_dir() / "latest-status.json";
    Error e = Error("inner").context("settings unreadable");
    Error back = rt_.block_on_for_tests(launcher_launch_failed_status(e, path, 9229, 57321, host_));
    EXPECT_EQ(back.message(), "settings unreadable");
    auto st = status();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, "failed");
    // The manager shows this text: a Chinese lead, then the error with its cause.
    EXPECT_EQ(st->message, "Codex 启动失败：settings unreadable：inner");
    EXPECT_EQ(st->codex_app, "");
    EXPECT_EQ(host_->calls, (std::vector<std::string>{"report_status:failed"}));
    // An unwritable status is ignored and the error still comes back.
    fs::create_directories(home_.path() / "blocked");
    testlib::write_text(home_.path() / "blocked" / "file", "");
    Error again = rt_.block_on_for_tests(launcher_launch_failed_status(e, home_.path() / "blocked" / "file" / "s.json", 1, 2, host_));
    EXPECT_EQ(again.message(), "settings unreadable");
}

}  // namespace
}  // namespace vv::launcher
