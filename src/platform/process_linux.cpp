#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

extern char** environ;

namespace vv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// 0 when the path is a regular file this process may run, else the error
// the system gave (ENOENT, EACCES for a file without its execute bit); a
// folder or device answers EACCES, as running it would.
int executable_file_error(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;
    return ::access(p.c_str(), X_OK) == 0 ? 0 : errno;
}

bool is_executable_file(const fs::path& p) { return executable_file_error(p) == 0; }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

ExitStatus decode_status(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
    return s;
}

// The environment of the child: the parent's, minus the removed names, with the set ones replaced.
std::vector<std::string> child_environment(const SpawnOptions& o) {
    auto named = [](const std::string& entry, const std::string& name) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    };
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        bool drop = false;
        for (const auto& name : o.remove_env) drop = drop || named(entry, name);
        for (const auto& [name, value] : o.set_env) drop = drop || named(entry, name);
        if (!drop) out.push_back(std::move(entry));
    }
    for (const auto& [name, value] : o.set_env) out.push_back(name + "=" + value);
    return out;
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Sets up one standard stream of the child in the spawn file actions. A piped
// stream yields the parent's end in `parent_end`.
Status plan_stream(posix_spawn_file_actions_t& fa, ChildStream mode, int target, bool child_reads, int& parent_end,
                   std::vector<int>& to_close) {
    switch (mode) {
        case ChildStream::Inherit:
            return {};
        case ChildStream::Null:
            if (int rc = posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0))
                return fail(Error::os(rc));
            return {};
        case ChildStream::Pipe: {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::last_os());
            int child_end = child_reads ? fds[0] : fds[1];
            parent_end = child_reads ? fds[1] : fds[0];
            to_close.push_back(child_end);
            if (int rc = posix_spawn_file_actions_adddup2(&fa, child_end, target)) return fail(Error::os(rc));
            return {};
        }
    }
    return {};
}

}  // namespace

Result<fs::path> find_program(std::string_view name) {
    if (name.empty()) return fail("program name is empty");
    if (name.find('/') != std::string_view::npos) {
        fs::path p{std::string(name)};
        if (int err = executable_file_error(p); err != 0)
            return fail(Error::os(err).context(fmt::format("program {} is not an executable file", name)));
        return p;
    }
    auto path_env = env_read("PATH");
    std::string path_var = path_env.is_set() ? path_env.value : std::string("/usr/local/bin:/usr/bin:/bin");
    size_t start = 0;
    while (start <= path_var.size()) {
        size_t end = path_var.find(':', start);
        if (end == std::string::npos) end = path_var.size();
        std::string dir = path_var.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir.front() != '/') continue;
        fs::path candidate = fs::path(dir) / std::string(name);
        if (is_executable_file(candidate)) return candidate;
    }
    return fail(Error::os(ENOENT).context(fmt::format("program {} not found on PATH", name)));
}

Result<ChildProcess> ChildProcess::start(std::string_view program, const std::vector<std::string>& args,
                                         const SpawnOptions& options) {
    auto exe = find_program(program);
    if (!exe) return std::unexpected(exe.error());

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    std::vector<int> child_ends;
    ChildProcess child;
    int stdin_parent = -1;

    auto cleanup = [&] {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        for (int fd : child_ends) ::close(fd);
        close_fd(stdin_parent);
    };

    Status planned = plan_stream(fa, options.stdin_mode, STDIN_FILENO, true, stdin_parent, child_ends);
    if (planned) planned = plan_stream(fa, options.stdout_mode, STDOUT_FILENO, false, child.stdout_fd_, child_ends);
    if (planned) planned = plan_stream(fa, options.stderr_mode, STDERR_FILENO, false, child.stderr_fd_, child_ends);
    if (planned && options.working_dir) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&fa, options.working_dir->c_str())) planned = fail(Error::os(rc));
    }
    if (!planned) {
        cleanup();
        return std::unexpected(planned.error().context(fmt::format("failed to prepare the start of {}", program)));
    }

    // The child starts with default signal handling and an empty mask, whatever
    // this process ignores or blocks (a network program ignores SIGPIPE, say).
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    if (options.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> argv_store;
    argv_store.emplace_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = child_environment(options);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe->c_str(), &fa, &attr, argv.data(), envp.data());
    cleanup();
    if (rc != 0) {
        child.close_fds();
        return std::unexpected(Error::os(rc).context(fmt::format("failed to start {}", display(*exe))));
    }
    child.pid_ = pid;
    child.own_group_ = options.own_process_group;
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_),
      status_(o.status_),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      stderr_fd_(std::exchange(o.stderr_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        close_fds();
        pid_ = std::exchange(o.pid_, -1);
        own_group_ = o.own_group_;
        status_ = o.status_;
        stdout_fd_ = std::exchange(o.stdout_fd_, -1);
        stderr_fd_ = std::exchange(o.stderr_fd_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    close_fds();
    if (pid_ > 0 && !status_) (void)try_wait();
}

void ChildProcess::close_fds() {
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
}

void ChildProcess::close_stdout() { close_fd(stdout_fd_); }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return fail("no child process");
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(Error::last_os().context("failed to wait for a child process"));
    if (r == 0) return std::optional<ExitStatus>{};
    status_ = decode_status(raw);
    return status_;
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    int pidfd = status_ ? -1 : pidfd_open(pid_);
    std::chrono::milliseconds nap{1};
    for (;;) {
        auto st = try_wait();
        if (!st || *st) {
            if (pidfd >= 0) ::close(pidfd);
            return st;
        }
        auto now = Clock::now();
        if (now >= deadline) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(nap, left));
            nap = std::min(nap * 2, std::chrono::milliseconds(20));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return std::optional<ExitStatus>{};
}

Status ChildProcess::signal(int sig) {
    if (status_ || pid_ <= 0) return {};
    int rc = own_group_ ? ::kill(-pid_, sig) : ::kill(pid_, sig);
    if (rc != 0 && errno != ESRCH) return fail(Error::last_os().context("failed to signal a child process"));
    return {};
}

Status ChildProcess::terminate() { return signal(SIGTERM); }
Status ChildProcess::kill() { return signal(SIGKILL); }

Result<RunOutput> run_program(std::string_view program, const std::vector<std::string>& args, RunOptions options) {
    options.spawn.stdout_mode = ChildStream::Pipe;
    options.spawn.own_process_group = true;
    auto started = ChildProcess::start(program, args, options.spawn);
    if (!started) return std::unexpected(started.error());
    ChildProcess& child = *started;
    auto deadline = Clock::now() + options.time_limit;
    RunOutput out;
    int pidfd = pidfd_open(static_cast<pid_t>(child.pid()));
    char buf[16384];
    bool ended = false;

    // Keeps output up to the limit; the rest is read (so the child never blocks on a full pipe) and dropped.
    auto keep = [&](size_t n) {
        size_t room = options.stdout_limit - std::min(options.stdout_limit, out.stdout_bytes.size());
        out.stdout_bytes.append(buf, std::min(n, room));
        if (n > room) out.stdout_truncated = true;
    };
    auto read_some = [&]() -> bool {  // false at end of output
        ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) return false;
        keep(static_cast<size_t>(n));
        return true;
    };

    while (child.stdout_fd() >= 0) {
        auto now = Clock::now();
        if (now >= deadline) break;
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {pidfd, POLLIN, 0}};
        int nfds = pidfd >= 0 ? 2 : 1;
        if (pidfd < 0) left = std::min(left, 20);
        int r = ::poll(fds, nfds, left);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (!read_some()) child.close_stdout();
            continue;
        }
        // The child has ended: take what is already written and stop reading, even
        // when a process it started still holds the pipe open.
        bool exited = (nfds == 2 && (fds[1].revents & POLLIN));
        if (!exited && nfds == 1) {
            auto st = child.try_wait();
            exited = st && *st;
        }
        if (exited) {
            int fl = ::fcntl(child.stdout_fd(), F_GETFL);
            ::fcntl(child.stdout_fd(), F_SETFL, fl | O_NONBLOCK);
            for (;;) {
                ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
                if (n <= 0) break;
                keep(static_cast<size_t>(n));
            }
            child.close_stdout();
        }
    }
    if (pidfd >= 0) ::close(pidfd);

    auto now = Clock::now();
    if (now < deadline) {
        auto st = child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        if (!st) return std::unexpected(st.error());
        if (*st) {
            out.status = **st;
            ended = true;
        }
    }
    if (!ended) {
        (void)child.kill();
        (void)child.wait_for(std::chrono::seconds(5));
        return std::unexpected(Error::os(ETIMEDOUT).context(
            fmt::format("{} did not finish within {} ms", program, options.time_limit.count())));
    }
    return out;
}

}  // namespace vv::platform
