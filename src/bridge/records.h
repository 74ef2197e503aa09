#pragma once
// The records the thread operations answer with (delete, undo, Markdown
// export) and their fixed JSON form: exactly five members in field order,
// an absent optional written as null.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace vv::bridge {

using Json = nlohmann::ordered_json;

enum class DeleteStatus { ServerDeleted, LocalDeleted, Partial, Failed, Undone };
enum class ExportStatus { Exported, Failed };

// "server_deleted", "local_deleted", "partial", "failed", "undone".
std::string_view to_text(DeleteStatus s);
// "exported", "failed".
std::string_view to_text(ExportStatus s);

struct DeleteResult {
    DeleteStatus status = DeleteStatus::Failed;
    std::string session_id;
    std::string message;
    std::optional<std::string> undo_token;
    std::optional<std::string> backup_path;
    friend bool operator==(const DeleteResult&, const DeleteResult&) = default;
};

struct ExportResult {
    ExportStatus status = ExportStatus::Failed;
    std::string session_id;
    std::string message;
    std::optional<std::string> filename;
    std::optional<std::string> markdown;
    friend bool operator==(const ExportResult&, const ExportResult&) = default;
};

// A failed delete without token or backup path.
DeleteResult delete_result_failed(std::string session_id, std::string message);

// A failure passes through unchanged.
Result<Json> delete_result_to_json(Result<DeleteResult> outcome);
Result<Json> export_result_to_json(Result<ExportResult> outcome);

}  // namespace vv::bridge
