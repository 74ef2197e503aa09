#pragma once
// Resolving a busy helper port. When the helper cannot bind its port because
// another process listens on it, the listener is identified and the conflict
// resolved: an older copy of this program is ended at once; a listener that
// cannot be identified is reported; any other program is ended only after the
// user agreed in the manager program, with which two small JSON files in the
// data directory are exchanged:
//
//   port-conflict-request.json  written here:  port, pid, command, started_at_ms, request_id
//   port-conflict-answer.json   written there: request_started_at_ms, decision ("kill"/"deny"),
//                               answered_at_ms, request_id
//
// An answer counts only for the request it names: its request_started_at_ms
// must match, and when it carries a request_id (a fresh random id per
// request) that must match too, so an answer left from an earlier request
// ends nothing. A manager that writes only the three keys is answered by time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vv::launcher {

namespace fs = std::filesystem;

inline constexpr const char* kConflictRequestFileName = "port-conflict-request.json";
inline constexpr const char* kConflictAnswerFileName = "port-conflict-answer.json";
inline constexpr std::string_view kOwnProgramPrefix = "vandrel-vivaze";
inline constexpr const char* kManagerProgram = "vandrel-vivaze-manager";
inline constexpr std::chrono::milliseconds kConflictAnswerTimeout{120000};
inline constexpr std::chrono::milliseconds kConflictAnswerPoll{500};
inline constexpr std::chrono::milliseconds kTerminateWaitLimit{5000};

struct PortOccupier {
    std::string image_name;
    std::uint32_t pid = 0;
    std::optional<std::string> image_path;
    std::optional<std::uint32_t> user_id;
    friend bool operator==(const PortOccupier&, const PortOccupier&) = default;
};

struct ConflictRequest {
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::string command;
    std::uint64_t started_at_ms = 0;
    std::string request_id;
};

struct ConflictAnswer {
    std::uint64_t request_started_at_ms = 0;
    std::string decision;  // "kill" or "deny"
    std::uint64_t answered_at_ms = 0;
    std::optional<std::string> request_id;
};

enum class ConflictDecision { Kill, Deny, Timeout, Stopped };

// Asked between the polls of a wait: true once the program is ending (a
// signal arrived), so no wait outlives the program's own end.
using StopRequested = std::function<bool()>;
// How often a wait looks at the stop request: the program ends within it.
inline constexpr std::chrono::milliseconds kConflictStopCheck{50};

// The process listening on the TCP port, with its image name from a process
// snapshot; none when nobody listens, the listener cannot be seen, or the
// snapshot has no entry (or no image name) for it.
std::optional<PortOccupier> port_occupier_find(std::uint16_t port);

// The file name part, as text, begins with "vandrel-vivaze" (case-sensitive).
bool process_name_is_own(std::string_view image_name_or_path);
// The file name part as text, or the whole path text when there is none.
std::string path_file_name_text(const fs::path& path);

// Where this program's executables may lie: the folder of the running
// executable and the data directory (its runtime copy).
std::vector<fs::path> own_program_dirs();
// An occupier that may be ended without asking: named like this program, run
// by the same user, from an executable inside one of `dirs`.
bool occupier_is_own_program(const PortOccupier& occupier, const std::vector<fs::path>& dirs);

// Ends the process and waits up to 5000 ms for its end; false for id 0, for
// this process, when it cannot be signalled or has not ended in time.
bool process_terminate_wait(std::uint32_t pid);

// The request for a foreign occupier of `port`, made now, with a fresh id.
Result<ConflictRequest> port_conflict_request_new(std::uint16_t port, std::uint32_t pid, std::string command);
Status port_conflict_request_write(const ConflictRequest& request);
Status port_conflict_request_write_at(const fs::path& path, const ConflictRequest& request);
// none for a missing, unreadable or unparsable file.
std::optional<ConflictAnswer> port_conflict_answer_read(const fs::path& path);
Result<ConflictAnswer> port_conflict_answer_parse(std::string_view text);
// Polls the answer file every 500 ms until an answer for this request arrives,
// the time is up, or `stopped` answers true (looked at every 50 ms).
ConflictDecision port_conflict_answer_wait(std::uint64_t request_started_at_ms, const std::string& request_id,
                                           std::chrono::milliseconds timeout, const StopRequested& stopped = {});
void port_conflict_files_remove(const fs::path& data_dir);
// Removes both exchange files from the data directory; errors are ignored.
void port_conflict_files_clear();

struct PortConflictOptions {
    std::chrono::milliseconds answer_timeout = kConflictAnswerTimeout;
    // Starts the manager program; the default starts vandrel-vivaze-manager
    // beside the running executable. Its failure is ignored.
    std::function<void()> start_manager;
    // Folders of this program's own executables (default: own_program_dirs()).
    std::optional<std::vector<fs::path>> own_dirs;
    // Ends the wait for the manager's answer when the program is ending.
    StopRequested stopped;
};

// Frees the port or says, in a text for the user, why it could not.
// Blocking for up to about two minutes, or until the stop request: run it on
// the blocking pool.
Status port_conflict_resolve(std::uint16_t port, PortConflictOptions options = {});

}  // namespace vv::launcher
