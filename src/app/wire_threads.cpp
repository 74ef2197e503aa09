// The Codex thread store (src/threads) behind the thread-store port: the
// page's records are converted here, the store keeps plain types of its own.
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

DeleteResult to_app(const threads::DeleteResult& r) {
    DeleteResult out;
    out.status = threads::delete_status_name(r.status);
    out.session_id = r.session_id;
    out.message = r.message;
    out.undo_token = r.undo_token.value_or("");
    out.backup_path = r.backup_path.value_or("");
    return out;
}

std::string text_member(const Json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class AppThreadStorePort : public ThreadStorePort {
public:
    Result<DeleteResult> delete_thread_everywhere(ThreadStore store, ThreadRequest r) override {
        return to_app(threads::delete_thread_everywhere(scope_of(store), r.session_id));
    }
    Result<DeleteResult> restore_thread_backup(ThreadStore store, std::string token) override {
        return to_app(threads::restore_thread_backup(scope_of(store), token));
    }
    Result<ExportResult> export_markdown_task(ThreadStore store, ThreadRequest r) override {
        auto e = threads::export_markdown_task(store.codex_home, scope_of(store).databases, r.session_id, r.title);
        return ExportResult{e.status, e.session_id, e.message, e.filename.value_or(""), e.markdown.value_or("")};
    }
    Result<Json> usage_history_task(ThreadStore store, ThreadRequest r) override {
        return threads::usage_history_task(scope_of(store).databases, store.codex_home, r.session_id);
    }
    Result<std::optional<ArchivedThread>> find_archived_thread(ThreadStore store, std::string title) override {
        auto found = threads::find_archived_thread(store.state_db_path, title);
        if (!found) return std::optional<ArchivedThread>();
        return std::optional<ArchivedThread>(ArchivedThread{found->id, found->title});
    }
    Result<Json> move_thread_task(ThreadStore store, ThreadRequest r, std::string target) override {
        return threads::move_thread_task(store.codex_home, scope_of(store).databases, r.session_id, target);
    }
    Result<Json> thread_sort_key(ThreadStore store, ThreadRequest r) override {
        return threads::thread_sort_key(store.state_db_path, r.session_id);
    }
    Result<Json> thread_sort_keys(ThreadStore store, Json sessions) override {
        // The payload's "sessions" array (or the array itself): objects only.
        const Json* list = &sessions;
        if (sessions.is_object()) {
            auto it = sessions.find("sessions");
            list = it != sessions.end() ? &*it : nullptr;
        }
        std::vector<threads::SessionTitle> entries;
        if (list && list->is_array())
            for (const auto& e : *list)
                if (e.is_object()) entries.push_back({text_member(e, "session_id"), text_member(e, "title")});
        return threads::thread_sort_keys(store.state_db_path, entries);
    }
};

}  // namespace

void install_threads(Ports& p) { p.threads = std::make_shared<AppThreadStorePort>(); }

}  // namespace vv::app
