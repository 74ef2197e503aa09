#pragma once
// The hook interfaces the page bridge's dispatcher calls, and the router that
// bundles them. Every operation is asynchronous and yields a JSON answer (or
// the record named) or an error, which the dispatcher turns into its failure
// answer. Headers speak plain types; Asio stays out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/task.h"
#include "common/error.h"
#include "settings/settings.h"

namespace vv::app {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
template <class T>
using Task = async::Task<T>;

// The two texts the dispatcher takes from a thread path's payload.
struct ThreadRequest {
    std::string session_id;
    std::string title;
};

// Records of the Codex thread store, passed through to the page unchanged.
struct DeleteResult {
    std::string status;  // server_deleted, local_deleted, partial, failed, undone
    std::string session_id;
    std::string message;
    std::string undo_token;
    std::string backup_path;
};
struct ExportResult {
    std::string status;
    std::string session_id;
    std::string message;
    std::string filename;
    std::string markdown;
};
struct ArchivedThread {
    std::string id;
    std::string title;
};

// The eight thread operations, in dispatch order.
class LauncherHooks {
public:
    virtual ~LauncherHooks() = default;
    virtual Task<Result<DeleteResult>> delete_thread(ThreadRequest request) = 0;
    virtual Task<Result<DeleteResult>> undo(std::string undo_token) = 0;
    virtual Task<Result<ExportResult>> export_markdown(ThreadRequest request) = 0;
    virtual Task<Result<Json>> usage_history(ThreadRequest request) = 0;
    virtual Task<Result<std::optional<ArchivedThread>>> archived_thread(std::string title) = 0;
    virtual Task<Result<Json>> move_workspace(ThreadRequest request, std::string target_cwd) = 0;
    virtual Task<Result<Json>> sort_key(ThreadRequest request) = 0;
    virtual Task<Result<Json>> sort_keys(Json sessions) = 0;
};

// The context of the core settings hooks: the settings file, the Codex app
// path of the served installation and, for a client profile, its appPath
// (its selection then replaces the global one).
struct SettingsHooksContext {
    fs::path settings_path;
    std::optional<fs::path> app_path;
    std::optional<std::string> target_profile_app_path;
};

// The settings operations of the bridge. The application keeps the core
// implementation and only gives it a client-profile context.
class SettingsHooks {
public:
    explicit SettingsHooks(SettingsHooksContext context) : context_(std::move(context)) {}
    virtual ~SettingsHooks() = default;
    const SettingsHooksContext& context() const { return context_; }
    // The settings as the served client sees them: with a target profile its
    // selection in place, or "目标 Codex 客户端 Profile 不存在，拒绝使用全局选择".
    virtual Result<settings::BackendSettings> read_settings() const;

private:
    SettingsHooksContext context_;
};

// The thirty bridge operations, in slot order.
class BridgeHooks {
public:
    virtual ~BridgeHooks() = default;
    virtual Task<Result<Json>> list_user_scripts() = 0;                                  // 0
    virtual Task<Result<Json>> set_user_scripts_enabled(bool enabled) = 0;               // 1
    virtual Task<Result<Json>> set_user_script_enabled(std::string key, bool enabled) = 0;  // 2
    virtual Task<Result<Json>> delete_user_script(std::string key) = 0;                  // 3
    virtual Task<Result<Json>> reload_user_scripts() = 0;                                // 4
    virtual Task<Result<Json>> open_devtools() = 0;                                      // 5
    virtual Task<Result<Json>> open_manager() = 0;                                       // 6
    virtual Task<Result<Json>> backend_status() = 0;                                     // 7
    virtual Task<Result<Json>> session_repair_run(Json payload) = 0;                     // 8
    virtual Task<Result<Json>> session_repair_inspect(Json payload) = 0;                 // 9
    virtual Task<Result<Json>> session_repair_status() = 0;                              // 10
    virtual Task<Result<Json>> codex_model_catalog() = 0;                                // 11
    virtual Task<Result<Json>> codex_model_catalog_refresh() = 0;                        // 12
    virtual Task<Result<Json>> channel_options() = 0;                                    // 13
    virtual Task<Result<Json>> channel_options_refresh() = 0;                            // 14
    virtual Task<Result<Json>> channel_stats_5_minutes() = 0;                            // 15
    virtual Task<Result<Json>> channel_stats_30_minutes() = 0;                           // 16
    virtual Task<Result<Json>> channel_stats_refresh(std::uint32_t window_minutes) = 0;  // 17
    virtual Task<Result<Json>> composer_gateway_stats(std::string session_id) = 0;       // 18
    virtual Task<Result<Json>> zed_status() = 0;                                         // 19
    virtual Task<Result<Json>> zed_resolve_host(Json payload) = 0;                       // 20
    virtual Task<Result<Json>> zed_fallback_request(Json payload) = 0;                   // 21
    virtual Task<Result<Json>> zed_open(Json payload) = 0;                               // 22
    virtual Task<Result<Json>> zed_projects(Json payload) = 0;                           // 23
    virtual Task<Result<Json>> zed_remember_project(Json payload) = 0;                   // 24
    virtual Task<Result<Json>> zed_forget_project(Json payload) = 0;                     // 25
    virtual Task<Result<Json>> worktree_status() = 0;                                    // 26
    virtual Task<Result<Json>> worktree_defaults(Json payload) = 0;                      // 27
    virtual Task<Result<Json>> worktree_prepare(Json payload) = 0;                       // 28
    virtual Task<Result<Json>> worktree_create(Json payload) = 0;                        // 29
};

struct BridgeRouter {
    std::shared_ptr<SettingsHooks> settings;
    std::shared_ptr<BridgeHooks> bridge;
    std::shared_ptr<LauncherHooks> launcher;
};

// What a DevTools session calls for every binding call: the answer for the page.
using BridgeRequestHandler = std::function<Task<Json>(std::string path, Json payload)>;

}  // namespace vv::app
