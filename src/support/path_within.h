#pragma once
// Whether a path lies inside a folder. The thread store and provider sync ask
// this of one Codex home (is a rollout file inside its sessions folder, is a
// backup folder below its backups), so they must answer alike: both paths are
// normalised lexically ("." and "x/.." folded, repeated and trailing
// separators dropped) and compared component by component, so "/a/bc" is not
// inside "/a/b" and "/a/b/../c" is not inside "/a/b". Links are not resolved:
// a caller that must not be led out by a link compares canonical paths.
#include <filesystem>

namespace vv::support {

namespace fs = std::filesystem;

// `p` is `root` itself or lies below it. An empty root holds nothing.
bool path_within(const fs::path& root, const fs::path& p);
// `p` lies below `root`; the root itself is not below itself.
bool path_below(const fs::path& root, const fs::path& p);

}  // namespace vv::support
