#include "support/same_path.h"

namespace vv::support {

std::vector<std::string> path_components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        std::string s = c.string();
        if (s.empty() || s == ".") continue;
        out.push_back(std::move(s));
    }
    return out;
}

bool paths_equal_by_components(const fs::path& a, const fs::path& b) {
    return a.is_absolute() == b.is_absolute() && path_components(a) == path_components(b);
}

}  // namespace vv::support
