#include "bridge/records.h"

namespace vv::bridge {

Result<Json> delete_result_to_json(Result<DeleteResult> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return threads::delete_result_json(*outcome);
}

Result<Json> export_result_to_json(Result<ExportResult> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return threads::export_result_json(*outcome);
}

}  // namespace vv::bridge
