#include "app/wire_integrations.h"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "app/entrypoint.h"
#include "async/timer.h"
#include "desktop/computer_use.h"
#include "desktop/entry.h"
#include "page/user_scripts.h"
#include "platform/fs.h"
#include "platform/opener.h"
#include "platform/window_activation.h"
#include "common/text.h"
#include "settings/codex_home_dir.h"
#include "support/paths.h"
#include "worktree/worktree.h"
#include "zed/zed.h"
#include "support/event_log.h"

namespace vv::app {

namespace {

// ---- desktop integrations --------------------------------------------------------------

Result<fs::path> guard_codex_home(const LauncherCore& core) {
    if (core.client_profile) return fs::path(core.client_profile->codexHome);
    return settings::codex_home_dir();
}

class GuardServices : public relay::ComputerUseServices {
public:
    std::optional<fs::path> computer_use_runtime_locate(const fs::path& codex_home) const override {
        return desktop::computer_use_runtime_locate(codex_home);
    }
    Result<std::optional<fs::path>> computer_use_bundled_marketplace_write(const fs::path& codex_home) const override {
        return desktop::computer_use_bundled_marketplace_write(codex_home);
    }
    Result<std::string> computer_use_config_apply(std::string_view config_text, const std::optional<fs::path>& runtime,
                                                  const std::optional<fs::path>& plugin_dir) const override {
        return desktop::computer_use_config_apply(config_text, runtime, plugin_dir);
    }
};

Task<void> guard_loop(desktop::ComputerUseArtifacts artifacts, async::StopToken stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    while (!stop.stop_requested()) {
        auto checked = desktop::computer_use_guard_check(artifacts);
        if (!checked)
            (void)support::log_event("computer_use.guard_failed", Json{{"message", checked.error().message()}});
        else if (*checked)
            (void)support::log_event("computer_use.guard_restored",
                                     Json{{"path", platform::display(artifacts.marketplace_dir)}});
        auto stopped = stop.wait();
        auto pause = async::sleep_for(std::chrono::seconds(10));
        co_await (std::move(stopped) || std::move(pause));
    }
}

class AppDesktopPort : public DesktopPort {
public:
    bool window_activate_for_process(std::uint32_t pid) override {
        return platform::window_activate_for_process(pid).has_value();
    }
    Status shell_execute_open(std::string target) override { return platform::open_with_desktop(target); }
    Result<fs::path> desktop_folder_path() override { return desktop::desktop_folder_path(); }
    Status desktop_integration_install(EntryInstallOptions options) override {
        desktop::EntryInstall install;
        install.shortcut_folder = shortcut_folder_path(*this, options.shortcut_folder);
        install.launcher_program = shortcut_target_program_path(options.launcher_program, "vandrel-vivaze");
        install.manager_program = shortcut_target_program_path(options.manager_program, "vandrel-vivaze-manager");
        return desktop::desktop_integration_install(install);
    }
    Task<Status> computer_use_guard_start(std::shared_ptr<LauncherCore> core,
                                          settings::BackendSettings settings) override {
        if (!settings.computerUseGuardEnabled) co_return Status{};
        std::optional<desktop::ComputerUseArtifacts> artifacts;
        {
            auto slot = co_await core->process->computer_use_artifacts.lock();
            artifacts = *slot;
        }
        if (!artifacts) {
            // The guard never fails the launch: what keeps it from starting is logged.
            auto home = guard_codex_home(*core);
            auto resolved = home ? desktop::computer_use_artifacts_resolve(*home)
                                 : Result<desktop::ComputerUseArtifacts>(std::unexpected(home.error()));
            if (!resolved) {
                (void)support::log_event("computer_use.guard_failed", Json{{"message", resolved.error().message()}});
                co_return Status{};
            }
            artifacts = std::move(*resolved);
        }
        auto task = async::spawn_stoppable("computer_use_guard", [found = *artifacts](async::StopToken stop) {
            return guard_loop(found, std::move(stop));
        });
        co_await replace_task_slot(&core->process->computer_use_guard_task, std::move(task));
        co_return Status{};
    }
};

// ---- Zed remote and upstream worktrees -----------------------------------------------

Result<zed::ZedContext> zed_context(const settings::Store& store) {
    auto home = settings::codex_home_dir();
    if (!home) return std::unexpected(home.error());
    auto data = support::app_data_dir();
    if (!data) return std::unexpected(data.error());
    zed::ZedContext ctx;
    ctx.codex_home = *home;
    ctx.registry_file = *data / "zed_remote_projects.json";
    if (auto path = support::settings_file_path())
        if (auto s = store.load(*path)) ctx.default_strategy = std::string(settings::to_text(s->zedRemoteOpenStrategy));
    return ctx;
}

std::string payload_text(const Json& payload, const char* key) {
    if (!payload.is_object() || !payload.contains(key) || !payload[key].is_string()) return {};
    return text::trimmed(payload[key].get<std::string>());
}

// The repository a worktree payload names: a remembered project (on its
// host), or repoPath, on the host of hostId when there is one.
Result<worktree::Repo> worktree_repo(const settings::Store& store, const Json& payload) {
    auto ctx = zed_context(store);
    if (!ctx) return std::unexpected(ctx.error());
    worktree::Repo repo;
    std::string host_id = payload_text(payload, "hostId");
    if (std::string id = payload_text(payload, "projectId"); !id.empty()) {
        auto project = zed::find_project(*ctx, id);
        if (!project) return std::unexpected(project.error());
        if (!*project) return fail(fmt::format("远程项目不存在：{}", id));
        repo.path = (*project)->path;
        host_id = (*project)->host_id;
    } else {
        repo.path = payload_text(payload, "repoPath");
        if (repo.path.empty()) return fail("缺少仓库路径");
    }
    if (!host_id.empty()) {
        auto host = zed::find_host(*ctx, host_id);
        if (!host) return std::unexpected(host.error());
        repo.host = worktree::SshTarget{host->host, host->user, host->port};
    }
    return repo;
}

template <class Op>
Result<Json> in_zed_context(const settings::Store& store, Op op) {
    auto ctx = zed_context(store);
    if (!ctx) return std::unexpected(ctx.error());
    return op(*ctx);
}

class AppZedPort : public ZedPort {
public:
    explicit AppZedPort(std::shared_ptr<const settings::Store> store) : store_(std::move(store)) {}

    Result<Json> zed_remote_status() override { return zed::zed_remote_status(); }
    Result<Json> zed_remote_resolve_host(Json payload) override {
        return in_zed_context(*store_,
                              [&](const zed::ZedContext& c) { return zed::zed_remote_resolve_host(c, payload); });
    }
    Result<Json> zed_remote_fallback_request(Json payload) override {
        return in_zed_context(*store_,
                              [&](const zed::ZedContext& c) { return zed::zed_remote_fallback_request(c, payload); });
    }
    Result<Json> open_in_zed_remote(Json payload) override {
        return in_zed_context(*store_,
                              [&](const zed::ZedContext& c) { return zed::open_in_zed_remote(c, payload); });
    }
    Result<Json> zed_remote_projects_list(Json payload) override {
        return in_zed_context(*store_,
                              [&](const zed::ZedContext& c) { return zed::zed_remote_projects_list(c, payload); });
    }
    Result<Json> zed_remote_remember_project(Json payload) override {
        return in_zed_context(*store_,
                              [&](const zed::ZedContext& c) { return zed::zed_remote_remember_project(c, payload); });
    }
    Result<Json> zed_remote_forget_project(Json payload) override {
        return in_zed_context(*store_,
                              [&](const zed::ZedContext& c) { return zed::zed_remote_forget_project(c, payload); });
    }
    Result<Json> upstream_worktree_status() override { return worktree::upstream_worktree_status(); }
    Result<Json> upstream_worktree_defaults(Json payload) override {
        auto repo = worktree_repo(*store_, payload);
        if (!repo) return std::unexpected(repo.error());
        return worktree::upstream_worktree_defaults(*repo);
    }
    Result<Json> prepare_upstream_worktree(Json payload) override {
        auto repo = worktree_repo(*store_, payload);
        if (!repo) return std::unexpected(repo.error());
        return worktree::prepare_upstream_worktree(*repo, payload_text(payload, "remote"),
                                                   payload_text(payload, "baseBranch"));
    }
    Result<Json> create_upstream_worktree(Json payload) override {
        auto repo = worktree_repo(*store_, payload);
        if (!repo) return std::unexpected(repo.error());
        return worktree::create_upstream_worktree(*repo, payload_text(payload, "remote"),
                                                  payload_text(payload, "baseBranch"), payload_text(payload, "branch"),
                                                  payload_text(payload, "path"));
    }

private:
    std::shared_ptr<const settings::Store> store_;
};

// ---- the user-script store -----------------------------------------------------------

class AppUserScriptPort : public UserScriptPort {
public:
    Result<Json> user_scripts_list(const UserScriptStore& store) override { return page::user_scripts_list(store); }
    Result<Json> user_scripts_set_enabled(const UserScriptStore& store, bool enabled) override {
        return page::user_scripts_set_enabled(store, enabled);
    }
    Result<Json> user_scripts_set_script_enabled(const UserScriptStore& store, std::string key, bool enabled) override {
        return page::user_scripts_set_script_enabled(store, key, enabled);
    }
    Result<Json> user_scripts_delete(const UserScriptStore& store, std::string key) override {
        return page::user_scripts_delete(store, key);
    }
    Result<std::string> user_scripts_build_loader(const UserScriptStore& store) override {
        return page::user_scripts_build_loader(store);
    }
};

}  // namespace

std::shared_ptr<ZedPort> make_zed_port(std::shared_ptr<const settings::Store> store) {
    return std::make_shared<AppZedPort>(std::move(store));
}
std::shared_ptr<UserScriptPort> make_user_script_port() { return std::make_shared<AppUserScriptPort>(); }
std::shared_ptr<DesktopPort> make_desktop_port() { return std::make_shared<AppDesktopPort>(); }

std::shared_ptr<const relay::ComputerUseServices> make_computer_use_services() {
    return std::make_shared<const GuardServices>();
}

}  // namespace vv::app
