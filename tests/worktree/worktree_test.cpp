// Worktrees from an upstream branch, with real git on temporary repositories
// whose remote is a bare repository on disk; over SSH through a stand-in ssh
// that runs the remote command line here with sh.
#include "worktree/worktree.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testlib/fixtures.h"

namespace vv::worktree {
namespace {

namespace fs = std::filesystem;
using testlib::read_text;
using testlib::ScopedEnv;
using testlib::ScopedHome;
using testlib::write_text;

std::string run_git(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv = {"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::run_program("git", argv);
    EXPECT_TRUE(r && r->status.success()) << "git " << args.front();
    return r ? r->stdout_bytes : std::string();
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// remote.git (bare) with main and feature/x; repo cloned from it.
class Worktrees : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = home_.path() / "work";
        fs::create_directories(root_);
        run_git(root_, {"init", "-q", "--bare", "-b", "main", "remote.git"});
        run_git(root_, {"init", "-q", "-b", "main", "seed"});
        write_text(root_ / "seed/README", "one\n");
        run_git(root_ / "seed", {"add", "README"});
        run_git(root_ / "seed", {"commit", "-q", "-m", "one"});
        run_git(root_ / "seed", {"remote", "add", "origin", (root_ / "remote.git").string()});
        run_git(root_ / "seed", {"push", "-q", "origin", "main", "main:feature/x"});
        run_git(root_, {"clone", "-q", (root_ / "remote.git").string(), "repo"});
        repo_ = Repo{(root_ / "repo").string(), std::nullopt};
    }
    ScopedHome home_;
    fs::path root_;
    Repo repo_;
};

TEST_F(Worktrees, Defaults) {
    fs::create_directories(root_ / "repo/src/deep");
    auto d = upstream_worktree_defaults(Repo{(root_ / "repo/src/deep").string(), std::nullopt});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ((*d)["repoRoot"], (root_ / "repo").string());
    EXPECT_EQ((*d)["currentBranch"], "main");
    EXPECT_EQ((*d)["defaultRemote"], "origin");
    EXPECT_EQ((*d)["defaultBaseBranch"], "main");
    EXPECT_EQ((*d)["remotes"].dump(), R"(["origin"])");
    EXPECT_EQ((*d)["upstreamRefs"].dump(), R"(["origin/feature/x","origin/main"])");
    EXPECT_EQ((*d)["worktreeBranches"].dump(), R"(["main"])");

    auto status = upstream_worktree_status();
    EXPECT_EQ(status["gitAvailable"], true);
    auto not_repo = upstream_worktree_defaults(Repo{root_.string(), std::nullopt});
    ASSERT_FALSE(not_repo);
    EXPECT_NE(not_repo.error().message().find("Not a git repository"), std::string::npos);
}

TEST_F(Worktrees, PrepareFetchesTheBaseAndRefusesBadNames) {
    write_text(root_ / "seed/README", "two\n");
    run_git(root_ / "seed", {"commit", "-q", "-am", "two"});
    run_git(root_ / "seed", {"push", "-q", "origin", "main"});
    const std::string upstream_head = trimmed(run_git(root_ / "seed", {"rev-parse", "HEAD"}));

    auto prepared = prepare_upstream_worktree(repo_, "origin", "main");
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ((*prepared)["sourceRef"], "origin/main");
    EXPECT_EQ((*prepared)["commit"], upstream_head);

    struct Case {
        std::string remote, base, error;
    };
    const Case cases[] = {
        {"", "main", "Remote is required"},
        {"nope", "main", "Remote does not exist: nope"},
        {"--upload-pack=touch /tmp/x", "main", "Invalid remote name: --upload-pack=touch /tmp/x"},
        {"origin", "a..b", "Invalid base branch name: a..b"},
        {"origin", "-main", "Invalid base branch name: -main"},
        {"origin", "gone", "Fetching gone from origin failed"},
    };
    for (const auto& c : cases) {
        auto r = prepare_upstream_worktree(repo_, c.remote, c.base);
        ASSERT_FALSE(r) << c.remote << " " << c.base;
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST_F(Worktrees, CreateAddsATrackingBranchOnce) {
    auto made = create_upstream_worktree(repo_, "origin", "feature/x", "topic/one", "");
    ASSERT_TRUE(made) << made.error().message();
    const fs::path wt = root_ / "repo.worktrees/topic-one";
    EXPECT_EQ((*made)["path"], wt.string());
    EXPECT_EQ(trimmed(run_git(wt, {"rev-parse", "--abbrev-ref", "HEAD"})), "topic/one");
    EXPECT_EQ(trimmed(run_git(wt, {"rev-parse", "--abbrev-ref", "@{u}"})), "origin/feature/x");
    EXPECT_EQ(read_text(wt / "README"), "one\n");

    struct Case {
        std::string branch, path, error;
    };
    const Case cases[] = {
        {"topic/one", "", "Branch already exists: topic/one"},
        {"-b", "", "Invalid branch name: -b"},
        {"two", "relative/place", "Path must be absolute: relative/place"},
        {"two", (root_ / "x/../../escape").string(), "Path cannot climb with \"..\": " + (root_ / "x/../../escape").string()},
        {"two", (root_ / "repo").string(), "Path already exists: " + (root_ / "repo").string()},
    };
    for (const auto& c : cases) {
        auto r = create_upstream_worktree(repo_, "origin", "main", c.branch, c.path);
        ASSERT_FALSE(r) << c.branch;
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_FALSE(fs::exists(root_ / "escape"));

    auto explicit_path = create_upstream_worktree(repo_, "origin", "main", "two", (root_ / "elsewhere").string());
    ASSERT_TRUE(explicit_path) << explicit_path.error().message();
    auto d = upstream_worktree_defaults(repo_);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["worktreeBranches"].dump(), R"(["main","two","topic/one"])");  // in git's order: by path
}

TEST_F(Worktrees, WithoutGit) {
    ScopedEnv path("PATH", (home_.path() / "empty-bin").string());
    auto r = create_upstream_worktree(repo_, "origin", "main", "x", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Git is not available");
    EXPECT_EQ(upstream_worktree_status()["gitAvailable"], false);
}

// A name with NUL would reach git cut short (git would check and fetch the cut
// name), so it and every other control character are refused before git runs.
TEST_F(Worktrees, NamesWithControlCharactersNeverReachGit) {
    const fs::path bin = home_.path() / "bin";
    write_text(bin / "git", "#!/bin/sh\necho run >> \"$HOME/git-runs\"\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    const std::string nul("main\0--upload-pack=touch pwned", 30);
    struct Case {
        const char* field;
        std::string value;
        std::string error;
    };
    const Case cases[] = {
        {"remote", std::string("origin\0x", 8), "Invalid remote name: it holds a control character"},
        {"base", nul, "Invalid base branch name: it holds a control character"},
        {"branch", std::string("topic\0", 6), "Invalid branch name: it holds a control character"},
        {"branch", "topic\n--force", "Invalid branch name: it holds a control character"},
        {"branch", "topic\x1b[0m", "Invalid branch name: it holds a control character"},
        {"base", "main\x7f", "Invalid base branch name: it holds a control character"},
        {"remote", "origin\u0085", "Invalid remote name: it holds a control character"},
        {"path", std::string("/tmp/wt\0/x", 10), "Invalid path: it holds a control character"},
        {"repo", repo_.path + std::string("\0/other", 7), "Invalid path: it holds a control character"},
        {"host", std::string("devbox\0", 7), "Invalid SSH host: it holds a control character"},
        {"user", "me\t", "Invalid SSH user: it holds a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        fs::remove(home_.path() / "git-runs");
        std::string field = c.field;
        Repo repo = repo_;
        if (field == "repo") repo.path = c.value;
        if (field == "host") repo.host = SshTarget{c.value, "", 0};
        if (field == "user") repo.host = SshTarget{"devbox", c.value, 0};
        auto remote = field == "remote" ? c.value : std::string("origin");
        auto base = field == "base" ? c.value : std::string("main");
        auto branch = field == "branch" ? c.value : std::string("topic");
        auto where = field == "path" ? c.value : std::string();
        auto created = create_upstream_worktree(repo, remote, base, branch, where);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().message(), c.error);
        if (field != "branch" && field != "path") {
            auto prepared = prepare_upstream_worktree(repo, remote, base);
            ASSERT_FALSE(prepared);
            EXPECT_EQ(prepared.error().message(), c.error);
        }
        EXPECT_FALSE(fs::exists(home_.path() / "git-runs")) << "git ran for a refused name";
    }
    // The stand-in itself runs for a good name.
    ASSERT_TRUE(prepare_upstream_worktree(repo_, "origin", "main"));
    EXPECT_TRUE(fs::exists(home_.path() / "git-runs"));
    EXPECT_FALSE(fs::exists(repo_.path + "/pwned"));
}

// The stand-in ssh records its arguments and runs the remote command line with sh here.
TEST_F(Worktrees, OverSshEveryWordIsQuoted) {
    const fs::path bin = home_.path() / "bin";
    write_text(bin / "ssh",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/ssh-args\"\nfor last; do :; done\nexec sh -c \"$last\"\n");
    fs::permissions(bin / "ssh", fs::perms::owner_all);
    ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));

    // A repository whose folder name is shell syntax.
    const fs::path odd = root_ / "it's $(touch pwned)";
    run_git(root_, {"clone", "-q", (root_ / "remote.git").string(), odd.string()});
    Repo remote{odd.string(), SshTarget{"devbox", "me", 2222}};
    auto d = upstream_worktree_defaults(remote);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ((*d)["repoRoot"], odd.string());
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
    EXPECT_FALSE(fs::exists(home_.path() / "pwned"));
    std::string args = read_text(home_.path() / "ssh-args");
    EXPECT_TRUE(args.starts_with("-o\nBatchMode=yes\n-p\n2222\n--\nme@devbox\nLC_ALL=C GIT_TERMINAL_PROMPT=0 'git' '-C' "))
        << args;

    auto made = create_upstream_worktree(remote, "origin", "main", "remote-topic", (root_ / "remote-wt").string());
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(fs::exists(root_ / "remote-wt/README"));

    for (const SshTarget& bad : {SshTarget{"-oProxyCommand=x", "", 0}, SshTarget{"host", "a b", 0}, SshTarget{"h;x", "", 0}}) {
        auto r = upstream_worktree_defaults(Repo{odd.string(), bad});
        ASSERT_FALSE(r) << bad.host;
        EXPECT_NE(r.error().message().find("Invalid SSH"), std::string::npos);
    }
}

}  // namespace
}  // namespace vv::worktree
