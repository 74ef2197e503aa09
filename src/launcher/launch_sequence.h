#pragma once
// The launch sequence of full mode: turns the loaded configuration into a
// running, enhanced Codex app. It applies the relay configuration, starts the
// in-process helper when the configuration needs it, starts or takes over the
// Codex app, brings the injected page runtime up, cleans model-id suffixes out
// of the page's local storage and records the outcome in the launch status
// file. It acts only through the launcher host's operations, so it holds no
// process or task handles itself.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "common/error.h"
#include "common/json.h"
#include "launcher/launch_outcome.h"
#include "settings/store.h"
#include "support/cdp_target.h"
#include "support/event_log.h"

namespace vv::launcher {

namespace fs = std::filesystem;
using async::Task;

inline constexpr const char* kStageConfiguration = "codex_configuration";
inline constexpr const char* kStageHelper = "codex_helper";
inline constexpr const char* kStageLaunch = "codex_launch";
inline constexpr const char* kStagePostLaunch = "codex_post_launch";

inline constexpr const char* kStatusReadyMessage = "VerorirOveruz launcher ready";
inline constexpr const char* kStatusDegradedMessage =
    "Codex launched; VerorirOveruz enhancements are still waiting for the page bridge.";
inline constexpr const char* kCodexExitedAfterLaunch =
    "Codex 启动后意外退出，请检查是否已有其他 Codex 实例在运行或客户端目录异常。";
inline constexpr const char* kDailyTokenUsageKey = "__codexDailyTokenUsageV1";

using support::CdpTarget;

// The steps of a launch, which the launcher host carries out: the sequence
// calls them in this order, and start-up's other roads (a take-over, the
// helper alone) call the ones they need. The application implements every one.
class LaunchSteps {
public:
    virtual ~LaunchSteps() = default;
    virtual Task<Status> apply_relay_config(settings::BackendSettings settings, std::uint16_t helper_port) = 0;
    virtual Task<Status> patch_computer_use(settings::BackendSettings settings) = 0;
    virtual Task<Status> start_helper(std::uint16_t helper_port) = 0;
    virtual Task<Result<CodexLaunchOutcome>> launch_codex(fs::path app_dir, std::uint16_t debug_port,
                                                          settings::BackendSettings settings) = 0;
    virtual Task<Status> request_session_repair() = 0;
    virtual Task<Status> restart_computer_use_guard(settings::BackendSettings settings) = 0;
    // The ensure-injection loop: one try a second until the page runtime is in.
    virtual Task<bool> ensure_injection(std::uint16_t debug_port, std::uint16_t helper_port, fs::path app_dir) = 0;
    virtual Task<Status> restart_bridge_watchdog(std::uint16_t debug_port, std::uint16_t helper_port,
                                                 fs::path app_dir) = 0;
    // Whether the launched app still runs; none when that cannot be told.
    virtual Task<std::optional<bool>> check_codex_child() = 0;
    virtual Task<void> report_status(std::string status) = 0;
};

// The neighbouring services the sequence reaches directly: the models cache,
// the Codex history clean-up and the DevTools client.
class LaunchServices {
public:
    virtual ~LaunchServices() = default;
    virtual Status models_cache_touch(const fs::path& codex_home) = 0;
    virtual Result<Json> codex_sqlite_sanitize_model_suffixes(const fs::path& codex_home) = 0;  // {scanned, updated}
    // The Codex home served when the launch names none.
    virtual fs::path codex_home_default() = 0;
    virtual Task<Result<std::vector<CdpTarget>>> cdp_list_targets(std::uint16_t debug_port) = 0;
    virtual Result<CdpTarget> pick_injectable_target(const std::vector<CdpTarget>& targets) = 0;
    // The reply's result object of Runtime.evaluate (the value at result.value).
    virtual Task<Result<Json>> cdp_evaluate_once(std::string websocket_url, std::string expression) = 0;
};

// Lent by the launcher run; the out-fields tell it how far a failed run came.
struct LaunchContext {
    settings::BackendSettings settings;
    // What decides whether the settings' relay needs the helper.
    std::shared_ptr<const settings::Store> settings_store;
    fs::path status_path;
    std::optional<settings::CodexClientProfile> client_paths;
    std::uint16_t helper_port = 0;  // in/out
    std::shared_ptr<LaunchSteps> host;
    std::shared_ptr<LaunchServices> services;
    std::string stage = kStageConfiguration;  // in/out
    bool helper_started = false;              // out
    fs::path app_dir;
    std::uint16_t debug_port = 0;
    std::optional<CodexLaunchOutcome> launched;  // out
    bool keep_codex_on_failure = false;          // out
};

struct LaunchedCodex {
    fs::path app_dir;
    fs::path status_path;
    CodexLaunchOutcome launch;
    std::shared_ptr<LaunchSteps> host;
    std::uint16_t debug_port = 0;
    std::uint16_t helper_port = 0;
    bool helper_started = false;
};

Task<Result<LaunchedCodex>> launcher_launch_codex(std::shared_ptr<LaunchContext> context);
// Records a launch that failed before the Codex app was known; gives the error back.
Task<Error> launcher_launch_failed_status(Error error, fs::path status_path, std::uint16_t debug_port,
                                          std::uint16_t helper_port, std::shared_ptr<LaunchSteps> host);
// Records that the launch's launcher has ended (the app quit, or the launcher
// was asked to end), so that no reader takes the start's "running" for now.
// A write error is ignored, as for every status write that only records.
void launcher_launch_ended_status(const fs::path& status_path, std::uint16_t debug_port, std::uint16_t helper_port,
                                  const fs::path& app_dir);

// The page script that removes model-id suffixes from the daily token-usage record.
const std::string& codex_local_storage_sanitize_expression();
Task<void> codex_local_storage_sanitize_model_suffixes(std::shared_ptr<LaunchServices> host,
                                                       std::uint16_t debug_port);

}  // namespace vv::launcher
