#pragma once
// Child programs and the table of running processes.
//
// A child is started from an argument vector (never through a shell), with the
// program looked up on PATH the way a shell does it, so that tests can put a
// fake program of the same name first on PATH. Output is read with a bound and
// every wait has a time limit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vv::platform {

namespace fs = std::filesystem;

// The program a name stands for: a name holding a "/" is taken as it is (it must
// name an executable file); any other name is looked up in the folders of PATH,
// in order. Empty and relative PATH entries are skipped, so a program lying in
// whatever folder the process happens to run from is never picked up.
Result<fs::path> find_program(std::string_view name);

enum class ChildStream { Inherit, Null, Pipe };

struct SpawnOptions {
    ChildStream stdin_mode = ChildStream::Null;
    ChildStream stdout_mode = ChildStream::Inherit;
    ChildStream stderr_mode = ChildStream::Inherit;
    std::optional<fs::path> working_dir;
    // Variables set for the child (replacing the parent's value) and removed from its environment.
    std::vector<std::pair<std::string, std::string>> set_env;
    std::vector<std::string> remove_env;
    // The child leads a process group of its own, and kill()/terminate() signal
    // the whole group (helpers the child started included).
    bool own_process_group = false;
};

struct ExitStatus {
    std::optional<int> code;    // the exit code of a normal end
    std::optional<int> signal;  // the signal that ended it
    bool success() const { return code && *code == 0; }
};

class ChildProcess {
public:
    // Starts `program` (looked up with find_program) with the arguments after the program name.
    static Result<ChildProcess> start(std::string_view program, const std::vector<std::string>& args,
                                      const SpawnOptions& options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the pipes. A child that is still running is left running (a
    // started app outlives the handle); one that has ended is reaped.
    ~ChildProcess();

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    // The read end of the child's stdout / stderr, or -1 when not piped. The handle owns them.
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    void close_stdout();

    // The exit status when the child has ended, none while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Waits at most `limit`; none when the child still runs then.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
    // SIGTERM / SIGKILL (to the group with own_process_group). A child that has already ended is fine.
    Status terminate();
    Status kill();

private:
    ChildProcess() = default;
    Status signal(int sig);
    void close_fds();

    int pid_ = -1;
    bool own_group_ = false;
    std::optional<ExitStatus> status_;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
};

inline SpawnOptions quiet_spawn_options() {
    SpawnOptions o;
    o.stdout_mode = ChildStream::Pipe;
    o.stderr_mode = ChildStream::Null;
    return o;
}

struct RunOptions {
    // stdout is always piped; stdin and stderr go nowhere unless set otherwise.
    SpawnOptions spawn = quiet_spawn_options();
    std::chrono::milliseconds time_limit{30000};
    std::size_t stdout_limit = 1 << 20;  // bytes kept; the rest is read and dropped
};

struct RunOutput {
    ExitStatus status;
    std::string stdout_bytes;
    bool stdout_truncated = false;
};

// Runs a program to its end and captures its standard output. When the time
// limit passes first, the child (its whole process group) is killed and reaped
// and the call fails with the code ETIMEDOUT.
Result<RunOutput> run_program(std::string_view program, const std::vector<std::string>& args,
                              RunOptions options = {});

// ---- this program's own images ----------------------------------------------------

// The suffix of an executable file name here (".exe" on Windows, none here).
#ifdef _WIN32
inline constexpr std::string_view kExecutableSuffix = ".exe";
#else
inline constexpr std::string_view kExecutableSuffix = "";
#endif
// The launcher's program and the runtime copy it runs as, without the suffix.
inline constexpr std::string_view kLauncherProgramName = "vandrel-vivaze";
inline constexpr std::string_view kRuntimeProgramName = "vandrel-vivaze-runtime";

// A program name as its executable file is named here.
std::string executable_file_name(std::string_view program);
// The image is the launcher or its runtime copy, as the binary is named on
// this platform ("vandrel-vivaze", "vandrel-vivaze-runtime"; with ".exe" on
// Windows); ASCII case ignored. Every rule that recognises a launcher process
// (the app ownership walk, the stale-instance filter) asks this.
bool is_launcher_image_name(std::string_view image_name);

// One entry of a process snapshot.
struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    // The file name of the executable image (from the executable link, so
    // "ChatGPT.exe" for a program file of that name, whatever it calls itself);
    // empty when the link cannot be read (kernel threads, other users' processes).
    std::string image_name;
    fs::path image_path;
};

// The processes running now, in ascending pid order. Processes that end while
// the snapshot is taken are left out.
Result<std::vector<ProcessEntry>> process_snapshot();
// Whether a process with this id is in a snapshot taken now; false for pid 0
// and when no snapshot can be taken.
bool process_alive(std::uint32_t pid);

}  // namespace vv::platform
