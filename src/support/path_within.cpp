#include "support/path_within.h"

#include <vector>

namespace vv::support {

namespace {

std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p.lexically_normal())
        if (!part.empty()) out.push_back(part);  // the empty last part of a trailing separator
    return out;
}

// How many components `p` has beyond `root`, or -1 when it is not within.
long depth_below(const fs::path& root, const fs::path& p) {
    const auto r = components(root);
    const auto q = components(p);
    if (r.empty() || q.size() < r.size()) return -1;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (r[i] != q[i]) return -1;
    return static_cast<long>(q.size() - r.size());
}

}  // namespace

bool path_within(const fs::path& root, const fs::path& p) { return depth_below(root, p) >= 0; }

bool path_below(const fs::path& root, const fs::path& p) { return depth_below(root, p) > 0; }

}  // namespace vv::support
