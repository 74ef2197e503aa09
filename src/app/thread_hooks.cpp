#include "app/thread_hooks.h"

#include <fmt/format.h>

#include "app/ports.h"
#include "async/blocking.h"
#include "support/event_log.h"
#include "threads/storage.h"

namespace vv::app {

namespace {

// Runs the job on the blocking pool. A failed job (a panic, a cancellation)
// becomes "{what} task failed: {cause}"; the store's own answer passes through.
template <class R, class F>
Task<Result<R>> on_pool(std::string what, F job) {
    auto r = co_await async::run_blocking(std::move(job));
    if (!r) co_return std::unexpected(Error(fmt::format("{} task failed: {}", what, r.error().message())));
    co_return std::move(*r);
}

ThreadStore store_of(const AppLauncherHooks& hooks) {
    return ThreadStore{hooks.state_db_path, hooks.backups_dir, hooks.codex_home_path, thread_store_databases(hooks)};
}

}  // namespace

Task<void> AppLauncherHooks::finish_interrupted_edits() const {
    auto job = [store = store.share(), s = store_of(*this)] { return store->finish_interrupted_edits(s); };
    auto finished = co_await on_pool<Json>("finish interrupted edits", std::move(job));
    if (!finished)
        (void)support::log_event("threads.interrupted_edits_failed", Json{{"message", finished.error().message()}});
    else if (!finished->empty())
        (void)support::log_event("threads.interrupted_edits_finished", Json{{"edits", *finished}});
}

std::vector<fs::path> thread_store_databases(const AppLauncherHooks& hooks) {
    return threads::thread_store_db_list(hooks.state_db_path,
                                         hooks.repair->codex_state_db_candidates(hooks.codex_home_path));
}

Task<Result<DeleteResult>> AppLauncherHooks::delete_session(ThreadRef request) const {
    auto job = [store = store.share(), s = store_of(*this), request = std::move(request)] {
        return store->delete_thread_everywhere(s, request);
    };
    co_return co_await on_pool<DeleteResult>("delete", std::move(job));
}

Task<Result<DeleteResult>> AppLauncherHooks::undo_delete(std::string undo_token) const {
    auto job = [store = store.share(), s = store_of(*this), token = std::move(undo_token)] {
        return store->restore_thread_backup(s, token);
    };
    co_return co_await on_pool<DeleteResult>("undo", std::move(job));
}

Task<Result<ExportResult>> AppLauncherHooks::export_session_markdown(ThreadRef request) const {
    auto job = [store = store.share(), s = store_of(*this), request = std::move(request)] {
        return store->export_markdown_task(s, request);
    };
    co_return co_await on_pool<ExportResult>("export markdown", std::move(job));
}

Task<Result<Json>> AppLauncherHooks::session_usage_history(ThreadRef request) const {
    auto job = [store = store.share(), s = store_of(*this), request = std::move(request)] {
        return store->usage_history_task(s, request);
    };
    co_return co_await on_pool<Json>("thread usage history", std::move(job));
}

Task<Result<std::optional<ThreadRef>>> AppLauncherHooks::lookup_archived_thread(std::string title) const {
    auto job = [store = store.share(), s = store_of(*this), title = std::move(title)] {
        return store->find_archived_thread(s, title);
    };
    co_return co_await on_pool<std::optional<ThreadRef>>("archived lookup", std::move(job));
}

Task<Result<Json>> AppLauncherHooks::move_session_workspace(ThreadRef request, std::string target_cwd) const {
    auto job = [store = store.share(), s = store_of(*this), request = std::move(request),
                target = std::move(target_cwd)] { return store->move_thread_task(s, request, target); };
    co_return co_await on_pool<Json>("move thread workspace", std::move(job));
}

Task<Result<Json>> AppLauncherHooks::session_sort_key(ThreadRef request) const {
    auto job = [store = store.share(), s = store_of(*this), request = std::move(request)] {
        return store->thread_sort_key(s, request);
    };
    co_return co_await on_pool<Json>("thread sort key", std::move(job));
}

Task<Result<Json>> AppLauncherHooks::session_sort_keys(std::vector<ThreadRef> sessions) const {
    auto job = [store = store.share(), s = store_of(*this), sessions = std::move(sessions)] {
        return store->thread_sort_keys(s, sessions);
    };
    co_return co_await on_pool<Json>("thread sort keys", std::move(job));
}

}  // namespace vv::app
