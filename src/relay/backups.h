#pragma once
// Backups of the live config.toml and auth.json, taken before the writer
// replaces them: one folder per backup under the Codex home's "backups"
// ("vandrel-vivaze-live-{unix ms}", "-{n}" added when that moment already has
// a folder), readable by the user only. Pruning keeps the 10 newest folders
// and at most 2 that describe the same setup (provider, base URL, account,
// masked key).
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vv::relay {

inline constexpr std::string_view kBackupPrefix = "vandrel-vivaze-live-";
inline constexpr std::size_t kBackupsKept = 10;
inline constexpr std::size_t kBackupsPerSetup = 2;

// Where a backup folder stands in time: its milliseconds, then its same-moment counter.
struct BackupStamp {
    unsigned __int128 ms = 0;
    unsigned __int128 counter = 0;
    auto operator<=>(const BackupStamp&) const = default;
};
// The stamp of a backup folder name: the prefix, digits, optionally "-" and digits.
std::optional<BackupStamp> relay_config_backup_stamp(std::string_view name);

// provider, base URL, account, masked key.
using BackupFingerprint = std::array<std::optional<std::string>, 4>;
BackupFingerprint relay_config_backup_fingerprint(const std::optional<std::string>& config_text,
                                                  const std::optional<std::string>& auth_text);
std::string relay_config_mask_api_key(std::string_view key);

// The folder created, none when there was nothing to back up.
Result<std::optional<std::string>> relay_config_backup_live_files(const std::filesystem::path& codex_home,
                                                                  const std::optional<std::string>& previous_config,
                                                                  const std::optional<std::string>& previous_auth);
void relay_config_prune_backups(const std::filesystem::path& codex_home);

}  // namespace vv::relay
