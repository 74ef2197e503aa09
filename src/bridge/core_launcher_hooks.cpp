#include "bridge/hooks.h"

namespace vv::bridge {

Task<Result<DeleteResult>> CoreLauncherHooks::delete_session(ThreadRef thread) const {
    co_return delete_result_failed(std::move(thread.session_id), "Delete service is not wired in core launcher hooks");
}

Task<Result<DeleteResult>> CoreLauncherHooks::undo_delete(std::string undo_token) const {
    DeleteResult r = delete_result_failed("", "Undo service is not wired in core launcher hooks");
    r.undo_token = std::move(undo_token);
    co_return r;
}

Task<Result<ExportResult>> CoreLauncherHooks::export_session_markdown(ThreadRef thread) const {
    ExportResult r;
    r.session_id = std::move(thread.session_id);
    r.message = "Markdown export service is not wired in core launcher hooks";
    co_return r;
}

Task<Result<Json>> CoreLauncherHooks::session_usage_history(ThreadRef thread) const {
    Json out = Json::object();
    out["status"] = "failed";
    out["session_id"] = std::move(thread.session_id);
    out["message"] = "Thread usage history service is not wired in core launcher hooks";
    out["history"] = Json::array();
    co_return out;
}

Task<Result<std::optional<ThreadRef>>> CoreLauncherHooks::lookup_archived_thread(std::string) const {
    co_return std::optional<ThreadRef>{};
}

Task<Result<Json>> CoreLauncherHooks::move_session_workspace(ThreadRef thread, std::string) const {
    Json out = Json::object();
    out["status"] = "failed";
    out["session_id"] = std::move(thread.session_id);
    out["message"] = "Move workspace service is not wired in core launcher hooks";
    co_return out;
}

Task<Result<Json>> CoreLauncherHooks::session_sort_key(ThreadRef thread) const {
    Json out = Json::object();
    out["status"] = "failed";
    out["session_id"] = std::move(thread.session_id);
    out["message"] = "Thread sort service is not wired in core launcher hooks";
    co_return out;
}

Task<Result<Json>> CoreLauncherHooks::session_sort_keys(std::vector<ThreadRef>) const {
    Json out = Json::object();
    out["status"] = "failed";
    out["message"] = "Thread sort service is not wired in core launcher hooks";
    out["sort_keys"] = Json::array();
    co_return out;
}

}  // namespace vv::bridge
