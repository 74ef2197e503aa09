#include "bridge/records.h"

namespace vv::bridge {

std::string_view to_text(DeleteStatus s) {
    switch (s) {
        case DeleteStatus::ServerDeleted: return "server_deleted";
        case DeleteStatus::LocalDeleted: return "local_deleted";
        case DeleteStatus::Partial: return "partial";
        case DeleteStatus::Failed: return "failed";
        case DeleteStatus::Undone: return "undone";
    }
    return "failed";
}

std::string_view to_text(ExportStatus s) { return s == ExportStatus::Exported ? "exported" : "failed"; }

DeleteResult delete_result_failed(std::string session_id, std::string message) {
    DeleteResult r;
    r.status = DeleteStatus::Failed;
    r.session_id = std::move(session_id);
    r.message = std::move(message);
    return r;
}

namespace {
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

Result<Json> delete_result_to_json(Result<DeleteResult> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    Json out = Json::object();
    out["status"] = std::string(to_text(outcome->status));
    out["session_id"] = std::move(outcome->session_id);
    out["message"] = std::move(outcome->message);
    out["undo_token"] = optional_text(outcome->undo_token);
    out["backup_path"] = optional_text(outcome->backup_path);
    return out;
}

Result<Json> export_result_to_json(Result<ExportResult> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    Json out = Json::object();
    out["status"] = std::string(to_text(outcome->status));
    out["session_id"] = std::move(outcome->session_id);
    out["message"] = std::move(outcome->message);
    out["filename"] = optional_text(outcome->filename);
    out["markdown"] = optional_text(outcome->markdown);
    return out;
}

}  // namespace vv::bridge
