// The Codex thread store (src/threads) behind the thread-store port; its
// records are the ones the page bridge answers with.
#include "app/wire_threads.h"

#include "threads/delete.h"
#include "threads/lookups.h"
#include "threads/markdown.h"
#include "threads/storage.h"
#include "threads/usage.h"

namespace vv::app {

namespace {

threads::StoreScope scope_of(const ThreadStore& s) {
    threads::StoreScope scope;
    scope.codex_home = s.codex_home;
    scope.databases = s.databases.empty() ? std::vector<fs::path>{s.state_db_path} : s.databases;
    scope.backups_dir = s.backups_dir;
    return scope;
}

class AppThreadStorePort : public ThreadStorePort {
public:
    Result<DeleteResult> delete_thread_everywhere(ThreadStore store, ThreadRef r) override {
        return threads::delete_thread_everywhere(scope_of(store), r.session_id);
    }
    Result<DeleteResult> restore_thread_backup(ThreadStore store, std::string token) override {
        return threads::restore_thread_backup(scope_of(store), token);
    }
    Result<ExportResult> export_markdown_task(ThreadStore store, ThreadRef r) override {
        return threads::export_markdown_task(store.codex_home, scope_of(store).databases, r.session_id, r.title);
    }
    Result<Json> usage_history_task(ThreadStore store, ThreadRef r) override {
        return usage_.task(scope_of(store).databases, store.codex_home, r.session_id);
    }
    Result<std::optional<ThreadRef>> find_archived_thread(ThreadStore store, std::string title) override {
        auto found = threads::find_archived_thread(store.state_db_path, title);
        if (!found) return std::optional<ThreadRef>();
        return std::optional<ThreadRef>(ThreadRef{found->id, found->title});
    }
    Result<Json> move_thread_task(ThreadStore store, ThreadRef r, std::string target) override {
        return threads::move_thread_task(scope_of(store), r.session_id, target);
    }
    Result<Json> thread_sort_key(ThreadStore store, ThreadRef r) override {
        return threads::thread_sort_key(store.state_db_path, r.session_id);
    }
    Result<Json> thread_sort_keys(ThreadStore store, std::vector<ThreadRef> sessions) override {
        std::vector<threads::SessionTitle> entries;
        entries.reserve(sessions.size());
        for (auto& t : sessions) entries.push_back({std::move(t.session_id), std::move(t.title)});
        return threads::thread_sort_keys(store.state_db_path, entries);
    }
    Result<Json> finish_interrupted_edits(ThreadStore store) override {
        auto finished = threads::finish_interrupted_thread_edits(scope_of(store));
        if (!finished) return std::unexpected(finished.error());
        Json out = Json::array();
        for (const auto& f : *finished)
            out.push_back(Json{{"id", f.id}, {"kind", f.kind}, {"outcome", support::edit_outcome_name(f.outcome)},
                               {"note", f.note}});
        return out;
    }

private:
    // The parsed histories of the rollouts these ports were asked about.
    threads::UsageHistories usage_;
};

}  // namespace

std::shared_ptr<ThreadStorePort> make_thread_store_port() { return std::make_shared<AppThreadStorePort>(); }

}  // namespace vv::app
