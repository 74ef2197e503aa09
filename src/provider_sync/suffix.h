#pragma once
// Context-window suffixes ("gpt-5[1m]") removed from the model ids that the
// Codex app keeps in its databases, and the thread title lookup.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "support/edit_journal.h"

namespace vv::provider_sync {

namespace fs = std::filesystem;

struct ModelSuffixSanitizeReport {
    std::uint64_t scanned = 0;
    std::uint64_t updated = 0;
};

// Never creates a database; backs up each database that changes before the
// first change (backups_state/model-suffix/<stamp>/ in the Codex home, by the
// online backup) and changes them as one edit of the home's journal.
// `seam` is told of every durable point of the edit (tests end the process there).
Result<ModelSuffixSanitizeReport> codex_sqlite_sanitize_model_suffixes(const fs::path& codex_home,
                                                                       support::StepSeam seam = {});
std::string codex_sqlite_strip_log_suffixes(std::string_view text);

std::optional<std::string> codex_sqlite_thread_title(const fs::path& codex_home, std::string_view thread_id);

}  // namespace vv::provider_sync
