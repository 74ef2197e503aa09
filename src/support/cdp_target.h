#pragma once
// A DevTools target as a DevTools port's discovery endpoint `/json` lists it.
// The DevTools client decodes and chooses targets; the launch sequence only
// passes the chosen one on. Both sit on one layer, so the record lives here,
// below both, and neither converts it.
#include <optional>
#include <string>

namespace vv::support {

struct CdpTarget {
    std::string id;
    std::string type;
    std::string title;
    std::string url;
    // Absent when the endpoint gave none (or null); may be present and empty.
    std::optional<std::string> webSocketDebuggerUrl;

    bool operator==(const CdpTarget&) const = default;
};

}  // namespace vv::support
