#pragma once
// The neighbours the helper server calls, as small interfaces. The
// application's composition fills HelperServices with the real
// implementations; a test or tool hands over its own. A server whose proxy,
// Claude integration or channel picker was left out does not start: it fails
// naming the missing one, before it binds.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "helper/proxy_port.h"
#include "helper/records.h"
#include "helper/telemetry_port.h"
#include "service/composer_stats.h"
#include "service/network_quality.h"
#include "support/program_version.h"

namespace vv::helper {

// The session-repair integration the application installs: (request path,
// parsed body) → the repair's JSON answer or an error. Blocking; the helper
// runs it on the blocking pool.
using SessionRepairHook = std::function<Result<Json>(const std::string& path, const Json& body)>;

// Writes the bytes of a Claude Messages answer to the client.
class ClaudeWriter {
public:
    virtual ~ClaudeWriter() = default;
    virtual boost::asio::awaitable<Status> write(std::string_view bytes) = 0;
    // Writes the pieces in order as one gathered write, without joining them
    // first (a chunk's size line, the relayed bytes and the line end).
    virtual boost::asio::awaitable<Status> write_parts(std::span<const std::string_view> parts);
    // The local address of the connection ("127.0.0.1:57321", "[::1]:57321"),
    // none when it is unknown.
    virtual std::optional<std::string> local_address() const { return std::nullopt; }
};

// The Claude integration behind the local-only Claude paths.
class ClaudeService {
public:
    virtual ~ClaudeService() = default;
    // The Claude configuration targets (an opaque value handed back below).
    virtual Result<Json> targets_resolve() = 0;
    virtual Result<Json> connection_describe(const Json& targets, const std::string& gateway_base_url) = 0;
    // A JSON-RPC reply, none for a notification, or an error.
    // The request's text is shared, not copied; the caller keeps it alive
    // until the operation completes (it awaits it at once).
    virtual boost::asio::awaitable<Result<std::optional<Json>>> mcp_serve(const SharedBody& request_text,
                                                                         const Json& targets) = 0;
    // Serves a Messages or count-tokens request, writing its own answer. The
    // request's text is handed over, not copied: a route that has read it
    // empties `request_text` to let it go (a large body is most of what a
    // request costs). The caller keeps the object until the operation ends.
    virtual boost::asio::awaitable<Status> native_route(ClaudeWriter& writer, SharedBody& request_text,
                                                        const Json& targets) = 0;
};

// What the settings say about the local service (blocking: reads files).
class StatusSource {
public:
    virtual ~StatusSource() = default;
    // The inputs of the local service status for the client profile paths (or
    // none). The default knows no settings: the helper counts as not needed,
    // and the failure and launch status files are read as usual.
    virtual LocalServiceInputs inputs(const std::optional<ClientPaths>& paths);
    // The helper port of this installation, probed after the local port when
    // the helper serves no client profile.
    virtual std::uint16_t default_helper_port();
};

// The channel picker of the vendor gateway, behind /channel-picker/*.
class ChannelPicker {
public:
    virtual ~ChannelPicker() = default;
    virtual boost::asio::awaitable<Result<Json>> options(bool force_refresh) = 0;
    // `body` is the parsed request body (windowMinutes, forceRefresh).
    virtual boost::asio::awaitable<Result<Json>> stats(const Json& body) = 0;
};

struct HelperServices {
    // Not an aggregate: GCC 12 destroys an aggregate-initialised temporary
    // passed to a coroutine inside co_await twice.
    HelperServices() = default;
    // Required: a server without them does not start.
    std::shared_ptr<ProxyService> proxy;
    std::shared_ptr<ClaudeService> claude;
    std::shared_ptr<ChannelPicker> channel_picker;
    // The attempts' log; none is kept by default (app_ports() hands in the program's).
    std::shared_ptr<Telemetry> telemetry = std::make_shared<Telemetry>();
    // What the settings say about the local service; by default nothing
    // (app_ports() hands in the status over the program's settings store).
    std::shared_ptr<StatusSource> status = std::make_shared<StatusSource>();
    // The route probes' samples behind /network-quality/snapshot; a store of
    // its own by default (app_ports() hands in the program's).
    std::shared_ptr<const service::NetworkQuality> network_quality = std::make_shared<service::NetworkQuality>();
    // The revision of the injected page runtime.
    std::function<std::string()> renderer_revision;
    // The title of a Codex thread (Codex home, session id), read only.
    std::function<std::optional<std::string>(const std::filesystem::path&, const std::string&)> thread_title;
    // The Codex home used when no client profile names one; empty means the
    // support library's Codex home.
    std::function<std::filesystem::path()> codex_home_default;
    // The session-repair status of a Codex home as the repair's own reader
    // answers it: the record, or {"state":"idle"} when there is none usable.
    // Blocking. Empty: no repair integration, so no job to report ("idle").
    std::function<Json(const std::filesystem::path&)> session_repair_status;
};

// Fails with "helper service not provided: {name}" for the first required
// service left out (proxy, claude, channel_picker).
Status helper_services_check(const HelperServices& services);

// Everything a helper server serves with: the client profile paths, the
// session-repair integration and the neighbours.
struct HelperContext {
    // Not an aggregate: GCC 12 destroys an aggregate-initialised temporary
    // passed to a coroutine inside co_await twice.
    HelperContext() = default;
    std::optional<ClientPaths> client_paths;
    std::shared_ptr<const SessionRepairHook> session_repair;
    HelperServices services;
};

// The program's version text, reported by /backend/status.
inline constexpr const char* kHelperVersion = support::kProgramVersion.data();

// The Codex home when no client profile names one (the support library's
// codex_home_dir, or ".codex" in the home folder when that fails).
std::filesystem::path codex_home_fallback();

}  // namespace vv::helper
