#pragma once
// The program's version: what /backend/status and the page bridge report, and
// the page runtime's version that the renderer revision fingerprints.
#include <string_view>

namespace vv::support {

inline constexpr std::string_view kProgramVersion = "2.1.19";

}  // namespace vv::support
