#pragma once
// AppLauncherHooks: the eight thread operations of the page, each run on the
// blocking pool against the Codex thread store of the served installation.
#include <filesystem>
#include <vector>

#include "app/ports.h"

namespace vv::app {

class AppLauncherHooks : public LauncherHooks {
public:
    AppLauncherHooks(Port<ThreadStorePort> store, Port<SessionRepairPort> repair, fs::path codex_home,
                     fs::path state_db, fs::path backups)
        : store(std::move(store)),
          repair(std::move(repair)),
          codex_home_path(std::move(codex_home)),
          state_db_path(std::move(state_db)),
          backups_dir(std::move(backups)) {}

    const Port<ThreadStorePort> store;
    // The Codex home's database candidates.
    const Port<SessionRepairPort> repair;
    const fs::path codex_home_path;
    const fs::path state_db_path;
    const fs::path backups_dir;

    Task<Result<DeleteResult>> delete_session(ThreadRef thread) const override;
    Task<Result<DeleteResult>> undo_delete(std::string undo_token) const override;
    Task<Result<ExportResult>> export_session_markdown(ThreadRef thread) const override;
    Task<Result<Json>> session_usage_history(ThreadRef thread) const override;
    Task<Result<std::optional<ThreadRef>>> lookup_archived_thread(std::string title) const override;
    Task<Result<Json>> move_session_workspace(ThreadRef thread, std::string target_cwd) const override;
    Task<Result<Json>> session_sort_key(ThreadRef thread) const override;
    Task<Result<Json>> session_sort_keys(std::vector<ThreadRef> threads) const override;

    // At start-up: finishes the thread edits a crash interrupted and logs
    // what it did ("threads.interrupted_edits_finished" or "..._failed").
    Task<void> finish_interrupted_edits() const;
};

// state_db_path first, then the other candidates of the Codex home that are
// not the same path (compared component by component).
std::vector<fs::path> thread_store_databases(const AppLauncherHooks& hooks);

}  // namespace vv::app
