#pragma once
// The records the thread operations answer with (delete, undo, Markdown
// export) are the thread store's own (threads/delete.h, threads/markdown.h);
// the page gets their fixed JSON form: exactly five members in field order,
// an absent optional written as null.
#include "common/error.h"
#include "common/json.h"
#include "threads/delete.h"
#include "threads/markdown.h"

namespace vv::bridge {

using threads::DeleteResult;
using threads::DeleteStatus;
using threads::ExportResult;
using threads::ExportStatus;
// A failed delete without token or backup path.
using threads::delete_result_failed;

// A failure passes through unchanged.
Result<Json> delete_result_to_json(Result<DeleteResult> outcome);
Result<Json> export_result_to_json(Result<ExportResult> outcome);

}  // namespace vv::bridge
