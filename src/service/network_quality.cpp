#include "service/network_quality.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/runtime.h"
#include "async/spawn.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "http/awaitable.h"
#include "http/client.h"
#include "http/url.h"
#include "service/api_transport.h"
#include "service/composer_stats.h"

namespace vv::service {

using namespace std::chrono_literals;

namespace {

using Clock = NetworkQuality::Clock;

constexpr auto kProbeInterval = 60s;
constexpr auto kExchangeTimeout = 10s;
constexpr std::size_t kHealthBodyLimit = 64 * 1024;

// A value of the signed 64-bit range, else none.
std::optional<std::int64_t> narrow(__int128 v) {
    if (v < __int128(INT64_MIN) || v > __int128(INT64_MAX)) return std::nullopt;
    return std::int64_t(v);
}

}  // namespace

Json RouteNetworkQuality::to_json() const {
    Json j;
    j["routeId"] = routeId;
    j["baseUrl"] = baseUrl;
    j["healthRttMs"] = healthRttMs;
    j["reachable"] = reachable;
    j["clockId"] = clockId ? Json(*clockId) : Json(nullptr);
    j["clockOffsetMs"] = clockOffsetMs ? Json(*clockOffsetMs) : Json(nullptr);
    j["clockErrorBoundMs"] =
        clockErrorBoundMs ? Json(*clockErrorBoundMs) : Json(nullptr);
    j["sampledAtMs"] = sampledAtMs;
    return j;
}

NetworkQuality::NetworkQuality(std::function<Clock::time_point()> clock, ProbeRunner runner)
    : clock_(std::move(clock)), runner_(std::move(runner)) {}

void NetworkQuality::store(std::string_view route_id, std::string_view base_url, std::uint64_t rtt_ms, bool reachable,
                           const std::optional<ClockEstimate>& estimate) {
    auto s = samples_.lock();
    if (!s) return;
    RouteNetworkQuality q;
    q.routeId = std::string(route_id);
    q.baseUrl = std::string(base_url);
    q.healthRttMs = rtt_ms;
    q.reachable = reachable;
    q.sampledAtMs = timefmt::now_unix_ms();
    if (estimate) {
        q.clockId = estimate->clock_id;
        q.clockOffsetMs = estimate->offset_ms;
        q.clockErrorBoundMs = estimate->error_bound_ms;
    }
    (**s).insert_or_assign(q.routeId, std::move(q));
}

Json NetworkQuality::snapshot() const {
    Json out = {{"routes", Json::array()}};
    auto s = samples_.lock_shared();
    if (!s) return out;
    std::vector<const RouteNetworkQuality*> list;
    for (const auto& [_, q] : **s) list.push_back(&q);
    std::stable_sort(list.begin(), list.end(),
                     [](const auto* a, const auto* b) { return a->sampledAtMs > b->sampledAtMs; });
    if (list.size() > kSnapshotRouteLimit) list.resize(kSnapshotRouteLimit);
    for (const auto* q : list) out["routes"].push_back(q->to_json());
    return out;
}

bool NetworkQuality::with_sample(std::string_view route_id,
                                 const std::function<void(const RouteNetworkQuality*)>& fn) const {
    auto s = samples_.lock_shared();
    if (!s) return false;
    auto it = (**s).find(route_id);
    fn(it == (**s).end() ? nullptr : &it->second);
    return true;
}

std::optional<RouteNetworkQuality> NetworkQuality::lookup(std::string_view route_id) const {
    std::optional<RouteNetworkQuality> out;
    with_sample(route_id, [&](const RouteNetworkQuality* q) {
        if (q) out = *q;
    });
    return out;
}

std::optional<std::uint64_t> parse_unsigned_header(std::string_view value) { return text::decimal_u64(value); }

bool header_value_visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::optional<ClockEstimate> route_clock_estimate(std::uint64_t t0, std::uint64_t t3, std::uint64_t t1,
                                                  std::optional<std::uint64_t> t2, std::string_view clock_id) {
    if (clock_id.empty() || t3 < t0) return std::nullopt;
    // Hostile gateway values may be anywhere in the unsigned range: the
    // arithmetic is done wide, and a result outside its type gives no estimate.
    __int128 round_trip = __int128(t3) - __int128(t0);
    __int128 there = __int128(t1) - __int128(t0);
    __int128 offset, bound;
    if (t2) {
        __int128 back = __int128(*t2) - __int128(t3);
        offset = (there + back) / 2;  // truncates toward zero
        __int128 diff = there - back;
        bound = (diff < 0 ? -diff : diff) / 2;
    } else {
        offset = there;
        bound = round_trip / 2;
    }
    auto off = narrow(offset);
    if (!off || bound > __int128(UINT64_MAX)) return std::nullopt;
    std::uint64_t b = std::uint64_t(bound);
    return ClockEstimate{std::string(clock_id), *off, b == 0 ? 1 : b};
}

boost::asio::awaitable<void> api_route_probe(std::shared_ptr<NetworkQuality> into, std::string origin,
                                             std::string route_id) {
    if (route_id != kDefaultRouteId && !api_transport_find_route(route_id)) co_return;
    if (!api_transport_url_eligible(origin)) co_return;
    auto url = http::Url::parse(origin);
    if (!url) co_return;
    if (timefmt::now() < timefmt::SystemTime{}) co_return;
    url->set_path("/health");
    url->set_query(std::nullopt);
    url->set_fragment(std::nullopt);
    const std::string probe_url = url->href();
    auto client = api_transport_build_client("VerorirOveruz/ApiRouteProbe", route_id);
    if (!client) co_return;

    std::optional<std::uint64_t> last_success_ms;
    std::optional<ClockEstimate> estimate;
    for (int i = 0; i < 3; ++i) {
        TelemetryNonce nonce = composer_telemetry_nonce();
        auto started = Clock::now();
        http::Request req("GET", probe_url);
        req.timeout = kExchangeTimeout;
        composer_telemetry_headers(req, nonce);
        auto ex = client->send(std::move(req));
        bool ok = false;
        std::optional<std::uint64_t> t1, t2;
        std::string clock_id;
        auto head = co_await http::async_head(ex);
        if (head) {
            if (auto v = head->header("X-Vandrel-Server-Received-At")) t1 = parse_unsigned_header(*v);
            if (auto v = head->header("X-Vandrel-Server-Sent-At")) t2 = parse_unsigned_header(*v);
            if (auto v = head->header("X-Vandrel-Clock-Id"); v && header_value_visible_ascii(*v)) clock_id = *v;
            auto body = co_await http::async_body(ex, kHealthBodyLimit);
            if (body) {
                Json doc = json::parse_or_null(*body);
                ok = head->success() && doc.is_object() && doc.contains("status") && doc["status"].is_string() &&
                     doc["status"] == "ok";
            }
        }
        std::uint64_t elapsed =
            std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
        if (ok) {
            if (t1) {
                std::uint64_t t3 = nonce.client_sent_at_ms + elapsed;
                if (auto e = route_clock_estimate(nonce.client_sent_at_ms, t3, *t1, t2, clock_id)) estimate = e;
            }
            last_success_ms = elapsed;
        }
        if (i == 0 && !ok) break;
    }
    if (last_success_ms) into->store(route_id, origin, *last_success_ms, true, estimate);
    else into->store(route_id, origin, 0, false, std::nullopt);
}

void NetworkQuality::ensure_probe(std::string_view route_id, std::string_view base_url) {
    if (route_id.empty() || !api_transport_url_eligible(base_url)) return;
    auto url = http::Url::parse(base_url);
    if (!url) return;
    std::string origin = url->origin();
    std::string key = std::string(route_id) + ":" + origin;
    {
        auto starts = probe_starts_.lock();
        if (!starts) return;
        auto now = clock_ ? clock_() : Clock::now();
        if (auto it = (**starts).find(key); it != (**starts).end() && now - it->second < kProbeInterval) return;
        std::erase_if(**starts, [&](const auto& e) { return now - e.second >= kProbeInterval; });
        (**starts)[key] = now;
    }
    if (runner_) {
        runner_(origin, std::string(route_id));
        return;
    }
    // A detached task of the runtime; without one (small tools) a thread of its own.
    auto self = shared_from_this();
    if (async::Runtime::current()) {
        async::spawn("api_route_probe", api_route_probe(std::move(self), origin, std::string(route_id)));
        return;
    }
    std::thread([self = std::move(self), origin, route = std::string(route_id)]() mutable {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, api_route_probe(std::move(self), std::move(origin), std::move(route)),
                              boost::asio::detached);
        io.run();
    }).detach();
}

}  // namespace vv::service
