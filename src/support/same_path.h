#pragma once
// Whether two paths name the same place, as far as their text tells: the
// components must match exactly, while repeated and trailing separators and
// "." carry no meaning. ".." is a name like any other (folding it would let
// "a/link/.." pass for "a", which it is not when "link" is a link), the case
// counts, and links are not resolved.
#include <filesystem>
#include <string>
#include <vector>

namespace vv::support {

namespace fs = std::filesystem;

// The components that decide what a path names, in order: the root (when the
// path has one) and every name but the empty ones and ".".
std::vector<std::string> path_components(const fs::path& p);

// Two paths name the same place when both are absolute or both relative and
// their components match.
bool paths_equal_by_components(const fs::path& a, const fs::path& b);

}  // namespace vv::support
