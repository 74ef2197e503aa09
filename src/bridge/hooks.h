#pragma once
// The three hook interfaces behind the bridge paths, the router that holds
// one object of each, and the handler a bridge session calls.
//
// Every operation is asynchronous: calling it only packages the arguments,
// the work runs when the returned task is awaited, on the awaiting task.
// Hook objects are shared (reference counted) by concurrent requests and keep
// no per-call state of their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "bridge/records.h"
#include "common/error.h"
#include "common/json.h"
#include "service/composer_stats.h"
#include "settings/settings.h"

namespace vv::bridge {

template <class T>
using Task = async::Task<T>;

// The thread a thread operation is about: the payload's session_id and title.
struct ThreadRef {
    std::string session_id;
    std::string title;
    friend bool operator==(const ThreadRef&, const ThreadRef&) = default;
};

// The settings screen of the page.
class SettingsHooks {
public:
    virtual ~SettingsHooks() = default;
    virtual Task<Result<settings::BackendSettings>> get_settings() const = 0;
    virtual Task<Result<settings::BackendSettings>> set_settings(Json patch) const = 0;
    // The Codex app's version, empty when unknown; never fails.
    virtual Task<std::string> codex_app_version() const = 0;
};

// The thirty launcher-side operations, in declaration order. A payload
// argument is the whole request payload as the page sent it.
class BridgeHooks {
public:
    virtual ~BridgeHooks() = default;
    virtual Task<Result<Json>> list_user_scripts() const = 0;
    virtual Task<Result<Json>> set_user_scripts_enabled(bool enabled) const = 0;
    virtual Task<Result<Json>> set_user_script_enabled(std::string key, bool enabled) const = 0;
    virtual Task<Result<Json>> delete_user_script(std::string key) const = 0;
    virtual Task<Result<Json>> reload_user_scripts() const = 0;
    virtual Task<Result<Json>> open_devtools() const = 0;
    virtual Task<Result<Json>> open_manager() const = 0;
    virtual Task<Result<Json>> backend_status() const = 0;
    virtual Task<Result<Json>> request_session_repair(Json payload) const = 0;
    virtual Task<Result<Json>> inspect_repair_sessions(Json payload) const = 0;
    virtual Task<Result<Json>> session_repair_status() const = 0;
    virtual Task<Result<Json>> codex_model_catalog() const = 0;
    virtual Task<Result<Json>> refresh_codex_model_catalog() const = 0;
    virtual Task<Result<Json>> channel_options() const = 0;
    virtual Task<Result<Json>> refresh_channel_options() const = 0;
    virtual Task<Result<Json>> channel_stats_5min() const = 0;
    virtual Task<Result<Json>> channel_stats_30min() const = 0;
    virtual Task<Result<Json>> refresh_channel_stats(std::uint8_t window_minutes) const = 0;
    virtual Task<Result<Json>> composer_gateway_stats(std::string session_id) const = 0;
    virtual Task<Result<Json>> zed_status() const = 0;
    virtual Task<Result<Json>> zed_resolve_host(Json payload) const = 0;
    virtual Task<Result<Json>> zed_fallback_request(Json payload) const = 0;
    virtual Task<Result<Json>> zed_open(Json payload) const = 0;
    virtual Task<Result<Json>> zed_projects(Json payload) const = 0;
    virtual Task<Result<Json>> zed_remember_project(Json payload) const = 0;
    virtual Task<Result<Json>> zed_forget_project(Json payload) const = 0;
    virtual Task<Result<Json>> worktree_status() const = 0;
    virtual Task<Result<Json>> worktree_defaults(Json payload) const = 0;
    virtual Task<Result<Json>> worktree_prepare(Json payload) const = 0;
    virtual Task<Result<Json>> worktree_create(Json payload) const = 0;
};

// The eight thread operations. A failed operation is reported inside its
// record or answer; the error outcome is for a failure around it.
class LauncherHooks {
public:
    virtual ~LauncherHooks() = default;
    virtual Task<Result<DeleteResult>> delete_session(ThreadRef thread) const = 0;
    virtual Task<Result<DeleteResult>> undo_delete(std::string undo_token) const = 0;
    virtual Task<Result<ExportResult>> export_session_markdown(ThreadRef thread) const = 0;
    virtual Task<Result<Json>> session_usage_history(ThreadRef thread) const = 0;
    virtual Task<Result<std::optional<ThreadRef>>> lookup_archived_thread(std::string title) const = 0;
    virtual Task<Result<Json>> move_session_workspace(ThreadRef thread, std::string target_cwd) const = 0;
    virtual Task<Result<Json>> session_sort_key(ThreadRef thread) const = 0;
    virtual Task<Result<Json>> session_sort_keys(std::vector<ThreadRef> threads) const = 0;
};

struct BridgeRouter {
    std::shared_ptr<const SettingsHooks> settings;
    std::shared_ptr<const BridgeHooks> bridge;
    std::shared_ptr<const LauncherHooks> launcher;
    // The program's composer attempts and, through them, its route probes'
    // samples: what /composer-stats and /network-quality/snapshot answer.
    std::shared_ptr<service::ComposerStats> composer_stats;
};

// What a bridge session calls for every binding call: path and payload in,
// the answer for the page out. Shared, immutable, callable while earlier
// calls still run; each call holds its own copy of the router.
using BridgeRequestHandler = std::function<Task<Result<Json>>(std::string path, Json payload)>;

}  // namespace vv::bridge
