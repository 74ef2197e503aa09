#pragma once
// The latest network-quality measurement of each API route, kept in memory:
// whether the vendor's gateway answered its health endpoint through the route,
// how long an exchange took, and how far the local clock is from the
// gateway's. Route probes produce them (at most one per route and origin a
// minute); the receipt matching of composer telemetry reads them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"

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

// Replaces the route's sample (a missing estimate clears its clock keys).
void network_quality_store(std::string_view route_id, std::string_view base_url, std::uint64_t rtt_ms,
                           bool reachable, const std::optional<ClockEstimate>& estimate);
// {"routes": [...]}: newest first, at most 16.
Json network_quality_snapshot();
// The sample of one route (none without one, or when the store is unusable).
std::optional<RouteNetworkQuality> network_quality_lookup_for_tests(std::string_view route_id);
// Runs `fn` with the route's sample under the store's read lock (the receipt
// matching holds it for its whole check); false when the store is unusable.
bool network_quality_with_sample(std::string_view route_id,
                                 const std::function<void(const RouteNetworkQuality*)>& fn);

// Starts a background probe of the route for the base URL's origin unless one
// started less than 60 s ago; never waits on the network.
void network_quality_ensure_probe(std::string_view route_id, std::string_view base_url);

// The probe itself: up to three GET /health exchanges on a fresh client of the
// route, then the sample.
boost::asio::awaitable<void> api_route_probe(std::string origin, std::string route_id);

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

// Tests: the clock of the probe start times, the probe runner, and emptying state.
void network_quality_set_monotonic_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);
void network_quality_set_probe_runner_for_tests(std::function<void(std::string origin, std::string route_id)> runner);
void network_quality_reset_for_tests();

}  // namespace vv::service
