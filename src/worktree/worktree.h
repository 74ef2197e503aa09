#pragma once
// Git worktrees made from an upstream branch, in a repository on this machine
// or on an SSH host. Git runs from argument vectors; on a host the git command
// line is quoted word by word for the remote shell. Every name that reaches
// git (remote, base branch, new branch) is checked first: it may not read as
// an option and `git check-ref-format` must accept it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vv::worktree {

// Where git runs: here (no host) or on an SSH host.
struct SshTarget {
    std::string host;  // an alias of the user's SSH configuration or a host name
    std::string user;  // empty: the SSH configuration decides
    std::uint16_t port = 0;  // 0: the SSH configuration decides
};

struct Repo {
    std::string path;  // absolute; on the host when there is one
    std::optional<SshTarget> host;
};

// {status, platformSupported, gitAvailable, gitPath}
Json upstream_worktree_status();
// {status, repoRoot, currentBranch, defaultBaseBranch, remotes, defaultRemote, upstreamRefs, worktreeBranches}
Result<Json> upstream_worktree_defaults(const Repo& repo);
// Fetches the remote's base branch; {status, remote, baseBranch, sourceRef, commit}.
Result<Json> prepare_upstream_worktree(const Repo& repo, const std::string& remote, const std::string& base_branch);
// Adds a worktree for a new branch started from <remote>/<base>; `path`
// empty takes "<repo>.worktrees/<branch>" beside the repository.
// {status, repoRoot, path, branch, sourceRef}
Result<Json> create_upstream_worktree(const Repo& repo, const std::string& remote, const std::string& base_branch,
                                      const std::string& branch, const std::string& path);

// A host, user and absolute path as an SSH destination and a git -C argument may take them.
Status check_ssh_target(const SshTarget& target);
Status check_absolute_path(const std::string& path);

}  // namespace vv::worktree
