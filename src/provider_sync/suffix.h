#pragma once
// Context-window suffixes ("gpt-5[1m]") removed from the model ids that the
// Codex app keeps in its databases, and the thread title lookup.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace vv::provider_sync {

namespace fs = std::filesystem;

struct ModelSuffixSanitizeReport {
    std::uint64_t scanned = 0;
    std::uint64_t updated = 0;
};

// Never creates a database; backs up each database before its first change
// (backups_state/model-suffix/<stamp>/ in the Codex home, by the online backup).
Result<ModelSuffixSanitizeReport> codex_sqlite_sanitize_model_suffixes(const fs::path& codex_home);
Result<ModelSuffixSanitizeReport> codex_sqlite_sanitize_thread_models(const fs::path& codex_home,
                                                                      const fs::path& backup_dir);
std::string codex_sqlite_strip_log_suffixes(std::string_view text);

std::optional<std::string> codex_sqlite_thread_title(const fs::path& codex_home, std::string_view thread_id);

}  // namespace vv::provider_sync
