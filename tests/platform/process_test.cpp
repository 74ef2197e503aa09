#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/process.h"
#include "testlib/fixtures.h"
#include "testlib/gate.h"

namespace vv::platform {
namespace {

using namespace std::chrono_literals;
using testlib::Gate;
using testlib::ScopedEnv;
using testlib::TempDir;
using testlib::read_text;
using testlib::write_text;

void write_script(const fs::path& p, const std::string& body, bool executable = true) {
    write_text(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), executable ? 0755 : 0644);
}

// Blocks until the process `pid` (not a child of this one) has ended.
void wait_until_ended(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;  // already gone
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

// A process that has ended but was not reaped yet (a zombie) does not count.
bool pid_running(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(FindProgram, LooksUpPathInOrderSkippingRelativeAndNonExecutableEntries) {
    TempDir t;
    write_script(t / "first/tool", "echo first\n", false);  // not executable: skipped
    write_script(t / "second/tool", "echo second\n");
    write_script(t / "third/tool", "echo third\n");
    // An empty entry and a relative one would mean the working directory.
    ScopedEnv path("PATH", ":rel:" + (t / "first").string() + ":" + (t / "second").string() + ":" +
                               (t / "third").string());
    write_script(t / "rel/tool", "echo rel\n");
    auto cwd = fs::current_path();
    ASSERT_EQ(::chdir(t.path().c_str()), 0);
    auto found = find_program("tool");
    fs::current_path(cwd);
    ASSERT_TRUE(found) << found.error().chain_text();
    EXPECT_EQ(*found, t / "second/tool");

    auto missing = find_program("no-such-tool");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().first_os_code(), ENOENT);

    // A name with a slash is taken as it is, without PATH.
    auto direct = find_program((t / "third/tool").string());
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, t / "third/tool");
    // The system's own answer stays the cause: a file without its execute
    // bit is refused, not missing.
    struct Case {
        fs::path path;
        int error;
    };
    for (const Case& c : {Case{t / "first/tool", EACCES}, Case{t / "first", EACCES}, Case{t / "first/none", ENOENT}}) {
        auto refused = find_program(c.path.string());
        ASSERT_FALSE(refused) << c.path;
        EXPECT_EQ(refused.error().first_os_code(), c.error) << c.path;
    }
}

TEST(RunProgram, PassesTheArgumentVectorUnchangedAndCapturesStdout) {
    TempDir t;
    // The fake prints each argument on its own line between brackets.
    write_script(t / "bin/powershell", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\necho err >&2\n");
    ScopedEnv path("PATH", (t / "bin").string());
    std::vector<std::string> args = {"-NoProfile", "two words", "$names=@('a'); x | y", "", "*"};
    auto out = run_program("powershell", args);
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->stdout_bytes, "[-NoProfile]\n[two words]\n[$names=@('a'); x | y]\n[]\n[*]\n");
    EXPECT_FALSE(out->stdout_truncated);
}

TEST(RunProgram, ReportsExitCodeAndSignal) {
    TempDir t;
    write_script(t / "fails", "echo partial; exit 3\n");
    write_script(t / "killed", "kill -TERM $$\n");
    auto a = run_program((t / "fails").string(), {});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status.code, 3);
    EXPECT_FALSE(a->status.success());
    EXPECT_EQ(a->stdout_bytes, "partial\n");
    auto b = run_program((t / "killed").string(), {});
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->status.code);
    EXPECT_EQ(b->status.signal, SIGTERM);
}

TEST(RunProgram, TimeLimitKillsTheChildAndWhatItStarted) {
    TempDir t;
    // The script starts a helper that keeps the pipe open until the gate opens,
    // records its pid, then waits for it: only the time limit can end the run.
    Gate gate(t / "gate");
    write_script(t / "hang", "read x < \"$2\" &\necho $! > \"$1\"\necho started\nwait\n");
    RunOptions o;
    o.time_limit = 300ms;
    auto begin = std::chrono::steady_clock::now();
    auto out = run_program((t / "hang").string(), {(t / "helper.pid").string(), gate.path().string()}, o);
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().first_os_code(), ETIMEDOUT);
    EXPECT_GE(took, 300ms);
    pid_t helper = std::stoi(read_text(t / "helper.pid"));
    // The helper belonged to the child's process group and was killed with it:
    // it ends while its gate is still shut.
    wait_until_ended(helper);
    EXPECT_FALSE(pid_running(helper));
}

TEST(RunProgram, EndsWhenTheChildEndsEvenIfAHelperKeepsTheOutputOpen) {
    TempDir t;
    // The helper holds the output until the test opens its gate, after the run:
    // waiting for the output to close would run into the time limit instead.
    Gate gate(t / "gate");
    write_script(t / "daemonish", "read x < \"$1\" &\necho done\nexit 0\n");
    RunOptions o;
    o.time_limit = 60s;
    auto out = run_program((t / "daemonish").string(), {gate.path().string()}, o);
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_EQ(out->stdout_bytes, "done\n");
}

TEST(RunProgram, KeepsOutputUpToTheLimitAndDrainsTheRest) {
    TempDir t;
    // 200 KB of output: more than a pipe holds, so the child blocks unless the rest is drained.
    write_script(t / "chatty", "i=0; while [ $i -lt 2000 ]; do printf '%0100d' 0; i=$((i+1)); done\n");
    RunOptions o;
    o.stdout_limit = 1000;
    o.time_limit = 20s;
    auto out = run_program((t / "chatty").string(), {}, o);
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->stdout_bytes.size(), 1000u);
    EXPECT_TRUE(out->stdout_truncated);
}

TEST(RunProgram, FailsToStartAMissingProgram) {
    ScopedEnv path("PATH", "/nonexistent-dir");
    auto out = run_program("powershell", {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().first_os_code(), ENOENT);
}

TEST(ChildProcess, EnvironmentAndWorkingDirectory) {
    TempDir t;
    write_script(t / "show", "pwd; echo \"a=${VV_A-unset} b=${VV_B-unset} c=${VV_C-unset}\"\n");
    ScopedEnv a("VV_A", "parent"), b("VV_B", "drop me"), c("VV_C", std::nullopt);
    RunOptions o;
    o.spawn.working_dir = t.path();
    o.spawn.set_env = {{"VV_A", "child"}, {"VV_C", "new"}};
    o.spawn.remove_env = {"VV_B"};
    auto out = run_program((t / "show").string(), {}, o);
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_EQ(out->stdout_bytes, t.path().string() + "\na=child b=unset c=new\n");
}

TEST(ChildProcess, WaitForHasATimeLimitAndKillEndsTheChild) {
    auto child = ChildProcess::start("sleep", {"30"});
    ASSERT_TRUE(child) << child.error().chain_text();
    auto running = child->wait_for(50ms);
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    ASSERT_TRUE(child->kill());
    auto ended = child->wait_for(5s);
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->signal, SIGKILL);
    EXPECT_TRUE(child->kill());  // an ended child is fine
}

TEST(ProcessSnapshot, ImageNameComesFromTheExecutableNotTheShortName) {
    TempDir t;
    // The kernel's short name keeps 15 bytes; the image name is the whole file name.
    fs::path exe = t / "Codex Desktop Helper.exe";
    fs::copy_file("/bin/sleep", exe);
    ::chmod(exe.c_str(), 0755);
    auto child = ChildProcess::start(exe.string(), {"30"});
    ASSERT_TRUE(child) << child.error().chain_text();
    auto snap = process_snapshot();
    (void)child->kill();
    (void)child->wait_for(5s);
    ASSERT_TRUE(snap) << snap.error().chain_text();

    const ProcessEntry* mine = nullptr;
    const ProcessEntry* kid = nullptr;
    for (const auto& e : *snap) {
        if (e.pid == static_cast<std::uint32_t>(::getpid())) mine = &e;
        if (e.pid == child->pid()) kid = &e;
    }
    ASSERT_TRUE(mine && kid);
    EXPECT_EQ(kid->image_name, "Codex Desktop Helper.exe");
    EXPECT_EQ(kid->image_path, exe);
    EXPECT_EQ(kid->parent_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(mine->parent_pid, static_cast<std::uint32_t>(::getppid()));
    EXPECT_EQ(mine->image_name, "test_platform");
    EXPECT_TRUE(std::is_sorted(snap->begin(), snap->end(),
                               [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; }));
}

TEST(ProcessSnapshot, Alive) {
    EXPECT_FALSE(process_alive(0));
    EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));
}

}  // namespace
}  // namespace vv::platform
