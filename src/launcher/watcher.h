#pragma once
// Which processes belong to the Codex desktop app: the rules that pick Codex
// processes out of a process snapshot, the processes of one app directory that
// a launcher started, stopping them with a bounded wait, and the filter that
// recognises other running copies of the launcher itself.
//
// Nothing is kept between calls: every operation that needs fresh facts takes
// a new snapshot.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vv::launcher {

namespace fs = std::filesystem;

struct ProcessSnapshotEntry {
    std::string image_name;                 // the executable's file name
    std::optional<std::string> image_path;  // the full executable path as text, when it can be read
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;           // 0 when there is none
    std::optional<std::uint32_t> user_id;   // the owning user, when known
};

inline constexpr std::string_view kCodexImageName = "Codex.exe";
inline constexpr std::chrono::milliseconds kStopWaitTimeout{5000};
inline constexpr std::chrono::milliseconds kStopWaitPoll{100};

// All processes; a snapshot that cannot be taken is empty.
std::vector<ProcessSnapshotEntry> process_list_snapshot();
// Asks the process to end without waiting; true when the request was delivered.
bool process_terminate(std::uint32_t pid);

// The ids of the Codex desktop processes: a packaged install's executable, or
// an image named exactly "Codex.exe". Ascending, each once.
std::vector<std::uint32_t> codex_process_ids_filter(const std::vector<ProcessSnapshotEntry>& entries);
std::vector<std::uint32_t> codex_process_ids();
// An executable inside the app folder of a packaged Codex install.
bool codex_packaged_path_match(std::string_view path_text);

// The path lies below the app directory (compared as the Windows file system
// does: "/" and "\" alike, case ignored).
bool codex_path_in_app_dir(std::string_view path_text, const fs::path& app_dir);
// The processes that run from the app directory and were started, directly
// or through other Codex processes of that directory, by a launcher process.
std::vector<std::uint32_t> codex_app_dir_path_match(const std::vector<ProcessSnapshotEntry>& entries,
                                                    const fs::path& app_dir);
// The same over a fresh snapshot, keeping this user's processes only.
std::vector<std::uint32_t> codex_process_ids_in_app_dir(const fs::path& app_dir);
// This user's processes that run from the app directory, whoever started
// them. A start that found another launcher running waits on these: the app
// it serves may have been started by a launcher that has ended since (the
// port-conflict resolution ends an older copy), and then no launcher is left
// among the app's ancestors.
std::vector<std::uint32_t> codex_process_ids_from_app_dir(const fs::path& app_dir);

// Asks each process to end, then waits until none remains or 5 s have passed
// (logging watcher.stop_wait_timeout with the survivors).
void watcher_stop_and_wait(std::vector<std::uint32_t> ids);
// Stops the processes of codex_process_ids_in_app_dir; true when none of them remains.
bool codex_processes_stop(const fs::path& app_dir);

}  // namespace vv::launcher
