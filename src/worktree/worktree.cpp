#include "worktree/worktree.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/conversions.h"

namespace vv::worktree {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

struct Git {
    int code = -1;
    std::string out;
    bool ok() const { return code == 0; }
    std::string first_line() const {
        auto lines = support::non_empty_trimmed_lines(out);
        return lines.empty() ? std::string() : lines.front();
    }
};

platform::RunOptions git_options(std::chrono::milliseconds limit) {
    platform::RunOptions o;
    o.time_limit = limit;
    o.spawn.set_env = {{"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}};
    return o;
}

Result<Git> finish(Result<platform::RunOutput> run, std::string_view what) {
    if (!run) return std::unexpected(std::move(run.error()).context(fmt::format("{} failed", what)));
    return Git{run->status.code.value_or(-1), std::move(run->stdout_bytes)};
}

// git with these arguments, in the repository (here or on the host).
Result<Git> git(const Repo& repo, std::vector<std::string> args, std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> argv = {"-C", repo.path};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!repo.host) return finish(platform::run_program("git", argv, git_options(limit)), "git");
    // The remote shell reads one command line: every word quoted.
    argv.insert(argv.begin(), "git");
    std::string command = "LC_ALL=C GIT_TERMINAL_PROMPT=0";
    for (const auto& w : support::shell_quote_args(argv)) command += " " + w;
    std::vector<std::string> ssh = {"-o", "BatchMode=yes"};
    if (repo.host->port) {
        ssh.push_back("-p");
        ssh.push_back(std::to_string(repo.host->port));
    }
    ssh.push_back("--");
    ssh.push_back(repo.host->user.empty() ? repo.host->host : repo.host->user + "@" + repo.host->host);
    ssh.push_back(command);
    return finish(platform::run_program("ssh", ssh, git_options(limit)), "ssh");
}

// git here, outside any repository (name checks).
bool local_git_accepts(std::vector<std::string> args) {
    auto run = platform::run_program("git", args, git_options(10s));
    return run && run->status.success();
}

// A name with NUL is cut there on the way into git's argument vector (git
// would check and use the cut name), and any other control character has no
// place in a ref, a path or a host: such a name is refused before git runs.
Status check_no_control(const std::string& value, std::string_view what) {
    if (text::holds_control(value)) return fail(fmt::format("Invalid {}: it holds a control character", what));
    return {};
}

// Every text of a call that can reach git's or ssh's command line.
Status check_words(const Repo& repo, std::initializer_list<std::pair<const std::string*, std::string_view>> names) {
    if (auto st = check_no_control(repo.path, "path"); !st) return st;
    if (repo.host) {
        if (auto st = check_no_control(repo.host->host, "SSH host"); !st) return st;
        if (auto st = check_no_control(repo.host->user, "SSH user"); !st) return st;
    }
    for (auto [value, what] : names)
        if (auto st = check_no_control(*value, what); !st) return st;
    return {};
}

Status check_remote_name(const std::string& remote) {
    if (text::trim(remote).empty()) return fail("Remote is required");
    if (remote.front() == '-' || remote.find('/') != std::string::npos ||
        !local_git_accepts({"check-ref-format", "--allow-onelevel", remote}))
        return fail(fmt::format("Invalid remote name: {}", remote));
    return {};
}

Status check_branch_name(const std::string& branch, std::string_view what) {
    if (branch.empty() || branch.front() == '-' || !local_git_accepts({"check-ref-format", "--branch", branch}))
        return fail(fmt::format("Invalid {} name: {}", what, branch));
    return {};
}

Result<std::vector<std::string>> remotes_of(const Repo& repo) {
    auto r = git(repo, {"remote"});
    if (!r) return std::unexpected(r.error());
    if (!r->ok()) return fail(fmt::format("Not a git repository: {}", repo.path));
    return support::non_empty_trimmed_lines(r->out);
}

Result<std::string> repo_root(const Repo& repo) {
    auto r = git(repo, {"rev-parse", "--show-toplevel"});
    if (!r) return std::unexpected(r.error());
    if (!r->ok() || r->first_line().empty()) return fail(fmt::format("Not a git repository: {}", repo.path));
    return r->first_line();
}

Status check_remote_exists(const Repo& repo, const std::string& remote) {
    if (auto st = check_remote_name(remote); !st) return st;
    auto remotes = remotes_of(repo);
    if (!remotes) return std::unexpected(remotes.error());
    if (std::find(remotes->begin(), remotes->end(), remote) == remotes->end())
        return fail(fmt::format("Remote does not exist: {}", remote));
    return {};
}

bool ref_exists(const Repo& repo, const std::string& ref) {
    auto r = git(repo, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"});
    return r && r->ok();
}

Status git_available(const Repo& repo) {
    if (!repo.host && !platform::find_program("git")) return fail("Git is not available");
    auto r = git(repo, {"--version"});
    if (!r || !r->ok()) return fail("Git is not available");
    return {};
}

Status check_repo(const Repo& repo);

}  // namespace

Status check_ssh_target(const SshTarget& target) {
    if (!text::is_plain_word(target.host)) return fail(fmt::format("Invalid SSH host: {}", target.host));
    if (!target.user.empty() && !text::is_plain_word(target.user)) return fail(fmt::format("Invalid SSH user: {}", target.user));
    return {};
}

Status check_absolute_path(const std::string& path) {
    if (path.empty() || path.front() != '/') return fail(fmt::format("Path must be absolute: {}", path));
    if (!text::is_valid_utf8(path)) return fail("Path is not valid UTF-8");
    if (text::holds_control(path)) return fail("Path cannot hold control characters");
    for (const auto& part : fs::path(path))
        if (part == "..") return fail(fmt::format("Path cannot climb with \"..\": {}", path));
    return {};
}

namespace {

// The repository's path and host may reach git, and git runs there.
Status check_repo(const Repo& repo) {
    if (auto st = check_absolute_path(repo.path); !st) return st;
    if (repo.host)
        if (auto st = check_ssh_target(*repo.host); !st) return st;
    return git_available(repo);
}

}  // namespace

Json upstream_worktree_status() {
    auto found = platform::find_program("git");
    bool works = found && local_git_accepts({"--version"});
    return Json{{"status", "ok"},
                {"platformSupported", true},
                {"gitAvailable", works},
                {"gitPath", found ? Json(platform::display(*found)) : Json(nullptr)}};
}

Result<Json> upstream_worktree_defaults(const Repo& repo) {
    if (auto st = check_words(repo, {}); !st) return std::unexpected(st.error());
    if (auto st = check_repo(repo); !st) return std::unexpected(st.error());
    auto root = repo_root(repo);
    if (!root) return std::unexpected(root.error());
    Repo at{*root, repo.host};
    auto head = git(at, {"symbolic-ref", "--short", "-q", "HEAD"});
    std::string current = head && head->ok() ? head->first_line() : std::string();
    auto remotes = remotes_of(at);
    if (!remotes) return std::unexpected(remotes.error());
    std::string remote;
    if (std::find(remotes->begin(), remotes->end(), "origin") != remotes->end())
        remote = "origin";
    else if (!remotes->empty())
        remote = remotes->front();

    std::string base;
    Json upstream = Json::array();
    if (!remote.empty()) {
        auto sym = git(at, {"symbolic-ref", "--short", "-q", "refs/remotes/" + remote + "/HEAD"});
        if (sym && sym->ok() && sym->first_line().starts_with(remote + "/")) base = sym->first_line().substr(remote.size() + 1);
        for (const char* guess : {"main", "master"})
            if (base.empty() && ref_exists(at, "refs/remotes/" + remote + "/" + guess)) base = guess;
        auto refs = git(at, {"for-each-ref", "--format=%(refname)", "refs/remotes/" + remote});
        if (refs && refs->ok()) {
            const std::string prefix = "refs/remotes/" + remote + "/";
            for (const auto& line : support::non_empty_trimmed_lines(refs->out))
                if (line.starts_with(prefix) && line != prefix + "HEAD") upstream.push_back(line.substr(13));
        }
    }
    if (base.empty()) base = current;
    Json branches = Json::array();
    if (auto list = git(at, {"worktree", "list", "--porcelain"}); list && list->ok())
        for (const auto& line : support::non_empty_trimmed_lines(list->out))
            if (line.starts_with("branch refs/heads/")) branches.push_back(line.substr(18));
    return Json{{"status", "ok"},
                {"repoRoot", *root},
                {"currentBranch", current.empty() ? Json(nullptr) : Json(current)},
                {"defaultBaseBranch", base.empty() ? Json(nullptr) : Json(base)},
                {"remotes", *remotes},
                {"defaultRemote", remote.empty() ? Json(nullptr) : Json(remote)},
                {"upstreamRefs", std::move(upstream)},
                {"worktreeBranches", std::move(branches)}};
}

Result<Json> prepare_upstream_worktree(const Repo& repo, const std::string& remote, const std::string& base_branch) {
    if (auto st = check_words(repo, {{&remote, "remote name"}, {&base_branch, "base branch name"}}); !st)
        return std::unexpected(st.error());
    if (auto st = check_repo(repo); !st) return std::unexpected(st.error());
    if (auto st = check_remote_exists(repo, remote); !st) return std::unexpected(st.error());
    if (auto st = check_branch_name(base_branch, "base branch"); !st) return std::unexpected(st.error());
    const std::string tracking = "refs/remotes/" + remote + "/" + base_branch;
    auto fetched = git(repo, {"fetch", "--no-tags", "--", remote, "+refs/heads/" + base_branch + ":" + tracking}, 120s);
    if (!fetched) return std::unexpected(fetched.error());
    if (!fetched->ok()) return fail(fmt::format("Fetching {} from {} failed", base_branch, remote));
    auto commit = git(repo, {"rev-parse", "--verify", "--quiet", tracking + "^{commit}"});
    if (!commit || !commit->ok()) return fail(fmt::format("Remote branch not found: {}/{}", remote, base_branch));
    return Json{{"status", "ok"},
                {"remote", remote},
                {"baseBranch", base_branch},
                {"sourceRef", remote + "/" + base_branch},
                {"commit", commit->first_line()}};
}

Result<Json> create_upstream_worktree(const Repo& repo, const std::string& remote, const std::string& base_branch,
                                      const std::string& branch, const std::string& path) {
    if (auto st = check_words(repo, {{&remote, "remote name"}, {&base_branch, "base branch name"},
                                     {&branch, "branch name"}, {&path, "path"}});
        !st)
        return std::unexpected(st.error());
    if (auto st = check_repo(repo); !st) return std::unexpected(st.error());
    if (auto st = check_remote_exists(repo, remote); !st) return std::unexpected(st.error());
    if (auto st = check_branch_name(base_branch, "base branch"); !st) return std::unexpected(st.error());
    if (auto st = check_branch_name(branch, "branch"); !st) return std::unexpected(st.error());
    auto root = repo_root(repo);
    if (!root) return std::unexpected(root.error());
    Repo at{*root, repo.host};
    if (ref_exists(at, "refs/heads/" + branch)) return fail(fmt::format("Branch already exists: {}", branch));
    const std::string source = remote + "/" + base_branch;
    if (!ref_exists(at, "refs/remotes/" + source)) return fail(fmt::format("Remote branch not found: {}", source));

    std::string target = path;
    if (target.empty()) {
        std::string folder = branch;
        std::replace(folder.begin(), folder.end(), '/', '-');
        const fs::path r(*root);
        target = (r.parent_path() / (r.filename().string() + ".worktrees") / folder).string();
    }
    if (auto st = check_absolute_path(target); !st) return std::unexpected(st.error());
    if (!repo.host && platform::exists(target)) return fail(fmt::format("Path already exists: {}", target));
    auto added = git(at, {"worktree", "add", "--track", "-b", branch, "--", target, source}, 120s);
    if (!added) return std::unexpected(added.error());
    if (!added->ok()) return fail(fmt::format("git worktree add failed for {}", target));
    return Json{{"status", "ok"}, {"repoRoot", *root}, {"path", target}, {"branch", branch}, {"sourceRef", source}};
}

}  // namespace vv::worktree
