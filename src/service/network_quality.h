#pragma once
// The latest network-quality measurement of each API route, kept in memory:
// whether the vendor's gateway answered its health endpoint through the route,
// how long an exchange took, and how far the local clock is from the
// gateway's. Route probes produce them (at most one per route and origin a
// minute); the receipt matching of composer telemetry reads them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "service/guarded.h"

namespace vv::service {

struct ClockEstimate {
    std::string clock_id;
    std::int64_t offset_ms = 0;  // gateway clock minus local clock
    std::uint64_t error_bound_ms = 1;
    bool operator==(const ClockEstimate&) const = default;
};

struct RouteNetworkQuality {
    std::string routeId;
    std::string baseUrl;  // the probed origin
    std::uint64_t healthRttMs = 0;
    bool reachable = false;
    std::optional<std::string> clockId;
    std::optional<std::int64_t> clockOffsetMs;
    std::optional<std::uint64_t> clockErrorBoundMs;
    std::uint64_t sampledAtMs = 0;

    Json to_json() const;
};

inline constexpr std::size_t kSnapshotRouteLimit = 16;

// The samples of one program (the composition root builds one and hands it to
// the probes' starters and readers), with the start times of its probes.
// Thread-safe. A probe it starts in the background keeps it alive until the
// probe ends, so one without a runner of its own is held by a shared_ptr.
class NetworkQuality : public std::enable_shared_from_this<NetworkQuality> {
public:
    using Clock = std::chrono::steady_clock;
    // Runs one probe of the origin through the route (the default: the probe
    // below, in the background).
    using ProbeRunner = std::function<void(std::string origin, std::string route_id)>;

    // `clock`: the clock of the probe start times (the steady clock when
    // empty); `runner`: what a probe start runs.
    explicit NetworkQuality(std::function<Clock::time_point()> clock = {}, ProbeRunner runner = {});

    // Replaces the route's sample (a missing estimate clears its clock keys).
    void store(std::string_view route_id, std::string_view base_url, std::uint64_t rtt_ms, bool reachable,
               const std::optional<ClockEstimate>& estimate);
    // {"routes": [...]}: newest first, at most 16.
    Json snapshot() const;
    // The sample of one route (none without one, or when the store is unusable).
    std::optional<RouteNetworkQuality> lookup(std::string_view route_id) const;
    // Runs `fn` with the route's sample under the store's read lock (the receipt
    // matching holds it for its whole check); false when the store is unusable.
    bool with_sample(std::string_view route_id, const std::function<void(const RouteNetworkQuality*)>& fn) const;

    // Starts a background probe of the route for the base URL's origin unless one
    // started less than 60 s ago; never waits on the network.
    void ensure_probe(std::string_view route_id, std::string_view base_url);

private:
    using Samples = std::map<std::string, RouteNetworkQuality, std::less<>>;
    std::function<Clock::time_point()> clock_;
    ProbeRunner runner_;
    mutable Guarded<Samples, std::shared_mutex> samples_;
    Guarded<std::map<std::string, Clock::time_point, std::less<>>> probe_starts_;
};

// The probe itself: up to three GET /health exchanges on a fresh client of the
// route, then the sample, stored in `into`.
boost::asio::awaitable<void> api_route_probe(std::shared_ptr<NetworkQuality> into, std::string origin,
                                             std::string route_id);

// Gateway clock estimate from one exchange: t0 sent, t3 received (local),
// t1 received and t2 sent (gateway). None when the clock id is empty, t3 is
// before t0 or a value is out of range.
std::optional<ClockEstimate> route_clock_estimate(std::uint64_t t0, std::uint64_t t3, std::uint64_t t1,
                                                  std::optional<std::uint64_t> t2, std::string_view clock_id);

// An unsigned decimal header value: digits with one optional leading "+",
// nothing else; none above 2^64-1.
std::optional<std::uint64_t> parse_unsigned_header(std::string_view value);
// A header value made only of tab and visible ASCII (0x20-0x7E).
bool header_value_visible_ascii(std::string_view value);

}  // namespace vv::service
