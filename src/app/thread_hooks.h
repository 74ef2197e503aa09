#pragma once
// AppLauncherHooks: the eight thread operations of the page, each run on the
// blocking pool against the Codex thread store of the served installation.
#include <filesystem>
#include <vector>

#include "app/bridge_interfaces.h"

namespace vv::app {

class AppLauncherHooks : public LauncherHooks {
public:
    AppLauncherHooks(fs::path codex_home, fs::path state_db, fs::path backups)
        : codex_home_path(std::move(codex_home)), state_db_path(std::move(state_db)), backups_dir(std::move(backups)) {}

    const fs::path codex_home_path;
    const fs::path state_db_path;
    const fs::path backups_dir;

    Task<Result<DeleteResult>> delete_thread(ThreadRequest request) override;
    Task<Result<DeleteResult>> undo(std::string undo_token) override;
    Task<Result<ExportResult>> export_markdown(ThreadRequest request) override;
    Task<Result<Json>> usage_history(ThreadRequest request) override;
    Task<Result<std::optional<ArchivedThread>>> archived_thread(std::string title) override;
    Task<Result<Json>> move_workspace(ThreadRequest request, std::string target_cwd) override;
    Task<Result<Json>> sort_key(ThreadRequest request) override;
    Task<Result<Json>> sort_keys(Json sessions) override;
};

// state_db_path first, then the other candidates of the Codex home that are
// not the same path (compared component by component).
std::vector<fs::path> thread_store_databases(const AppLauncherHooks& hooks);

}  // namespace vv::app
