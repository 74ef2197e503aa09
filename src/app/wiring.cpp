#include <boost/asio/this_coro.hpp>

// The composition root: every port's implementation, built in one place.
#include "app/guard.h"
#include "app/host.h"
#include "app/ports.h"
#include "app/run.h"
#include "app/wire_catalog.h"
#include "app/wire_channels.h"
#include "app/wire_claude.h"
#include "app/wire_devtools.h"
#include "app/wire_integrations.h"
#include "app/wire_threads.h"
#include "app/wire_transport.h"
#include "async/runtime.h"
#include "async/spawn.h"
#include "catalog/relay_services.h"
#include "desktop/computer_use.h"
#include "helper/server.h"
#include "helper/settings_view.h"
#include "launcher/codex_launch.h"
#include "launcher/host_process.h"
#include "launcher/launch_sequence.h"
#include "launcher/port_conflict.h"
#include "platform/app_activation.h"
#include "platform/fs.h"
#include "provider_sync/suffix.h"
#include "support/codex_home.h"
#include "proxy/protocol_proxy.h"
#include "proxy/forwarding.h"
#include "proxy/relay_resolution.h"
#include "relay/apply.h"
#include "relay/models_cache.h"
#include "service/composer_stats.h"
#include "service/network_quality.h"
#include "relay/relay_config.h"
#include "support/event_log.h"

namespace vv::app {

namespace {

// ---- the local helper server -----------------------------------------------------------

helper::ClientPaths client_paths_of(const settings::CodexClientProfile& p) {
    helper::ClientPaths c;
    c.app_path = p.appPath;
    c.codex_home = p.codexHome;
    c.user_data_path = p.userDataPath;
    c.active_selection = settings::active_selection_serialize(p.activeSelection);
    return c;
}

// /backend/status reports an active relay the proxy could not use as
// configIncomplete: the check reads the proxy's own rotation.
helper::UpstreamCheck upstream_check(std::shared_ptr<proxy::ForwardingState> forwarding) {
    return [forwarding](const settings::BackendSettings& settings, const fs::path& codex_home) {
        return proxy::upstream_config_check(forwarding->rotation, settings, codex_home);
    };
}

helper::HelperContext helper_context(std::shared_ptr<LauncherCore> core, Port<const settings::Store> store,
                                     Port<InjectionPort> injection, Port<SessionRepairPort> repair,
                                     const ChannelState& channels,
                                     std::shared_ptr<helper::ClaudeService> claude,
                                     std::shared_ptr<const relay::ModelCatalogServices> catalog,
                                     std::shared_ptr<proxy::ForwardingState> forwarding,
                                     const Port<service::ComposerStats>& composer_stats) {
    helper::HelperContext ctx;
    if (core->client_profile) ctx.client_paths = client_paths_of(*core->client_profile);
    // Looked up at each request: the route installed last is the one served.
    // Both helper starts install it before they bind.
    ctx.session_repair = std::make_shared<const helper::SessionRepairHook>(
        [core](const std::string& path, const Json& body) -> Result<Json> {
            auto route = core->current_session_repair_route();
            if (!route) return fail("session repair route is not installed");
            return (*route)(path, body);
        });
    ctx.services.renderer_revision = [injection] { return injection->renderer_revision(); };
    // The helper's session-repair status is the bridge's reader of the same file.
    ctx.services.session_repair_status = [repair](const fs::path& home) {
        return repair->session_repair_status_read_in(home);
    };
    // The title of the Codex thread a Responses request belongs to.
    ctx.services.thread_title = [](const fs::path& home, const std::string& id) {
        return provider_sync::codex_sqlite_thread_title(home, id);
    };
    // Responses, Chat Completions and model lists go upstream, the vendor's
    // relay through the channel the picker chose.
    proxy::ProtocolProxyOptions proxy_options;
    proxy_options.channel_route = proxy_channel_route(channels.catalog);
    ctx.services.proxy =
        std::make_shared<proxy::ProtocolProxy>(store.share(), std::move(catalog), forwarding, std::move(proxy_options));
    ctx.services.channel_picker = helper_channel_picker(channels, core->client_profile);
    ctx.services.status = std::make_shared<helper::SettingsStatusSource>(store.share(), upstream_check(forwarding));
    // The program's composer attempts, and the route probes' samples behind
    // /network-quality/snapshot, which the page bridge reads too.
    ctx.services.telemetry = std::make_shared<helper::ServiceTelemetry>(composer_stats.share());
    ctx.services.network_quality = composer_stats->network_quality();
    // Claude Messages, MCP and the connection report.
    ctx.services.claude = std::move(claude);
    return ctx;
}

// The running server as a stoppable task in core's helper slot.
async::StoppableTask helper_task_of(std::shared_ptr<helper::HelperServer> server) {
    return async::spawn_stoppable("helper", [server](async::StopToken stop) -> Task<void> {
        co_await stop.wait();
        server->stop();
        co_await server->stopped();
    });
}

// Who holds a busy helper port, as the port-conflict resolution sees it.
std::optional<helper::PortOccupier> helper_port_occupier(std::uint16_t port) {
    auto found = launcher::port_occupier_find(port);
    if (!found) return std::nullopt;
    return helper::PortOccupier(found->pid, found->image_path.value_or(found->image_name));
}

// The conflict request the manager program answers, for a foreign occupier.
void helper_conflict_request_write(const helper::PortOccupier& occupier, std::uint16_t port) {
    auto request = launcher::port_conflict_request_new(port, occupier.pid, launcher::path_file_name_text(occupier.image));
    if (request) (void)launcher::port_conflict_request_write(*request);
}

// The occupier identification of both helper starts.
void identify_occupiers(helper::ServeOptions& options) {
    options.find_occupier = helper_port_occupier;
    options.is_own_program = [](const std::string& image) { return launcher::process_name_is_own(image); };
    options.write_conflict_request = helper_conflict_request_write;
    options.clear_conflict_request = [] { launcher::port_conflict_files_clear(); };
}

class AppHelperPort : public HelperPort {
public:
    AppHelperPort(Port<const settings::Store> store, Port<InjectionPort> injection, Port<SessionRepairPort> repair,
                  ChannelState channels, std::shared_ptr<helper::ClaudeService> claude,
                  std::shared_ptr<const relay::ModelCatalogServices> catalog,
                  std::shared_ptr<proxy::ForwardingState> forwarding, Port<service::ComposerStats> composer_stats,
                  std::shared_ptr<async::Event> shutdown)
        : store_(std::move(store)),
          injection_(std::move(injection)),
          repair_(std::move(repair)),
          channels_(std::move(channels)),
          claude_(std::move(claude)),
          catalog_(std::move(catalog)),
          forwarding_(std::move(forwarding)),
          composer_stats_(std::move(composer_stats)),
          shutdown_(std::move(shutdown)) {}

    Task<Status> helper_only_bind_and_serve(LauncherState state, std::uint16_t helper_port) override {
        helper::ServeOptions options;
        options.port = helper_port;
        options.executor = async::Runtime::current()->executor();
        identify_occupiers(options);
        auto ctx =
            helper_context(state.core, store_, injection_, repair_, channels_, claude_, catalog_, forwarding_,
                           composer_stats_);
        auto server = co_await helper::serve(std::move(ctx), std::move(options));
        if (!server) co_return std::unexpected(server.error());
        state.core->helper_listen_port->store((*server)->port());
        co_await replace_task_slot(&state.core->process->helper_server_task, helper_task_of(*server));
        co_return Status{};
    }

    Task<Status> helper_runtime_start(std::shared_ptr<LauncherCore> core, std::uint16_t helper_port) override {
        helper::ServeOptions options;
        options.port = helper_port;
        options.executor = async::Runtime::current()->executor();
        identify_occupiers(options);
        auto ctx = helper_context(core, store_, injection_, repair_, channels_, claude_, catalog_, forwarding_,
                                  composer_stats_);
        // A busy port goes to the port-conflict resolution (an older copy is
        // ended, a foreign program only after the user agreed in the manager).
        // Its wait for the manager's answer ends with the program (SIGTERM).
        helper::ConflictResolver resolve = [shutdown = shutdown_](std::uint16_t port)
            -> std::optional<std::string> {
            launcher::PortConflictOptions conflict;
            conflict.stopped = [shutdown] { return shutdown->is_set(); };
            auto freed = launcher::port_conflict_resolve(port, std::move(conflict));
            if (freed) return std::nullopt;
            return freed.error().message();
        };
        auto server = co_await helper::helper_runtime_serve(std::move(ctx), std::move(options), std::move(resolve));
        if (!server) co_return std::unexpected(server.error());
        core->helper_listen_port->store((*server)->port());
        co_await replace_task_slot(&core->process->helper_server_task, helper_task_of(*server));
        co_return Status{};
    }

    Json local_service_status_snapshot(std::optional<settings::CodexClientProfile> profile,
                                       std::uint16_t helper_port) override {
        std::optional<helper::ClientPaths> paths;
        if (profile) paths = client_paths_of(*profile);
        helper::SettingsStatusSource source(store_.share(), upstream_check(forwarding_));
        auto inputs = source.inputs(paths);
        std::vector<helper::PortProbe> probes{{helper_port, loopback_port_listening(helper_port)}};
        return helper::local_service_status_serialize(helper::local_service_status_compute(inputs, probes));
    }

private:
    Port<const settings::Store> store_;
    Port<InjectionPort> injection_;
    Port<SessionRepairPort> repair_;
    ChannelState channels_;
    std::shared_ptr<helper::ClaudeService> claude_;
    std::shared_ptr<const relay::ModelCatalogServices> catalog_;
    // The protocol proxy's clients, rotation and diagnostics' rate memory,
    // kept across the helper's restarts.
    std::shared_ptr<proxy::ForwardingState> forwarding_;
    Port<service::ComposerStats> composer_stats_;
    std::shared_ptr<async::Event> shutdown_;
};

// ---- applying the selection to the Codex home ----------------------------------------------

class AppConfigPort : public ConfigPort {
public:
    explicit AppConfigPort(relay::ConfigNeighbours neighbours) : neighbours_(std::move(neighbours)) {}

    Status apply_selection(const settings::BackendSettings& settings, std::uint16_t helper_port,
                           const std::optional<settings::CodexClientProfile>& client_profile) override {
        return relay::launcher_apply_selection(neighbours_, client_profile, settings, helper_port);
    }

private:
    relay::ConfigNeighbours neighbours_;
};

// ---- launching and watching the Codex app ---------------------------------------------------

// The services the launch sequence reaches besides the host's steps: the
// models cache, the history clean-up and the DevTools reads through their ports.
class SequenceServices : public launcher::LaunchServices {
public:
    SequenceServices(Port<SessionRepairPort> repair, Port<InjectionPort> injection)
        : repair_(std::move(repair)), injection_(std::move(injection)) {}

    Status models_cache_touch(const fs::path& codex_home) override { return relay::models_cache_touch(codex_home); }
    // The same Codex home as the thread store and session repair: a test instance's first.
    fs::path codex_home_default() override { return app::codex_home_default(); }
    Result<Json> codex_sqlite_sanitize_model_suffixes(const fs::path& codex_home) override {
        return repair_->codex_sqlite_sanitize_model_suffixes(codex_home);
    }
    Task<Result<std::vector<CdpTarget>>> cdp_list_targets(std::uint16_t debug_port) override {
        auto op = injection_->cdp_list_targets(debug_port);
        co_return co_await std::move(op);
    }
    Result<CdpTarget> pick_injectable_target(const std::vector<CdpTarget>& targets) override {
        return injection_->pick_injectable_target(targets);
    }
    Task<Result<Json>> cdp_evaluate_once(std::string websocket_url, std::string expression) override {
        auto op = injection_->evaluate_value_in_page(std::move(websocket_url), std::move(expression));
        co_return co_await std::move(op);
    }

private:
    Port<SessionRepairPort> repair_;
    Port<InjectionPort> injection_;
};

class AppLaunchPort : public LaunchPort {
public:
    AppLaunchPort(Port<const settings::Store> store, Port<SessionRepairPort> repair, Port<InjectionPort> injection)
        : store_(std::move(store)), repair_(std::move(repair)), injection_(std::move(injection)) {}

    Task<Result<LaunchOutcome>> launch_codex(std::shared_ptr<LaunchContext> context) override {
        auto sequence = std::make_shared<launcher::LaunchContext>();
        sequence->settings = context->settings;
        sequence->settings_store = store_.share();
        sequence->status_path = context->status_path;
        sequence->client_paths = context->options.client_profile;
        sequence->helper_port = context->helper_port;
        sequence->host = context->host;
        sequence->services = std::make_shared<SequenceServices>(repair_, injection_);
        sequence->app_dir = context->app_dir;
        sequence->debug_port = context->debug_port;
        auto op = launcher::launcher_launch_codex(sequence);
        auto launched = co_await std::move(op);
        // How far the sequence came, for the run's clean-up after a failure.
        context->helper_port = sequence->helper_port;
        context->fault_code = sequence->stage;
        context->helper_started = sequence->helper_started;
        if (sequence->launched) context->launch_record = launch_record_of(*sequence->launched, context->app_dir);
        context->codex_alive = sequence->keep_codex_on_failure;
        if (!launched) co_return std::unexpected(launched.error());
        LaunchOutcome out;
        out.record = launch_record_of(launched->launch, launched->app_dir);
        out.host = context->host;
        out.helper_port = launched->helper_port;
        out.helper_started = launched->helper_started;
        co_return out;
    }

    // The computer-use artefacts of the Codex home, found before launch and
    // kept in core for the post-launch guard.
    Task<Status> computer_use_patch(std::shared_ptr<LauncherCore> core, settings::BackendSettings settings) override {
        auto op = launcher::patch_computer_use(core->process, std::move(settings));
        co_return co_await std::move(op);
    }

    Task<Result<launcher::CodexLaunchOutcome>> launch_or_takeover(std::shared_ptr<LauncherCore> core, fs::path app_dir,
                                                                  std::uint16_t debug_port,
                                                                  settings::BackendSettings settings) override {
        auto op = launcher::codex_launch_or_takeover(core->process, std::move(app_dir), debug_port, std::move(settings));
        co_return co_await std::move(op);
    }

    Task<std::optional<bool>> codex_child_check(std::shared_ptr<LauncherCore> core) override {
        auto op = launcher::launcher_codex_child_check(core->process);
        co_return co_await std::move(op);
    }

    Task<Status> restart_background_task(std::shared_ptr<LauncherCore> core, std::uint16_t debug_port,
                                         std::uint16_t helper_port) override {
        auto op = launcher::launcher_restart_background_task(core->process, debug_port, helper_port);
        co_await std::move(op);
        co_return Status{};
    }

    Task<Status> wait_codex_exit(std::shared_ptr<LauncherCore> core, LaunchRecord record) override {
        if (!record.launch) co_return fail("no Codex launch to wait for");
        auto op = launcher::launcher_wait_codex_exit(core->process, *record.launch);
        co_return co_await std::move(op);
    }

    Task<Status> terminate_codex(std::shared_ptr<LauncherCore> core, LaunchRecord record) override {
        if (!record.launch) co_return Status{};
        auto op = launcher::launcher_terminate_codex(core->process, *record.launch);
        co_await std::move(op);
        co_return Status{};
    }

private:
    Port<const settings::Store> store_;
    Port<SessionRepairPort> repair_;
    Port<InjectionPort> injection_;
};

// ---- the launcher's services ------------------------------------------------------------

// The program changes nothing in the computer-use runtime package: the guard
// keeps the plugin marketplace and the config table, and the package's
// exports stay as the Codex app installed them.
Result<std::optional<std::string>> computer_use_exports_unchanged(const fs::path&,
                                                                   const support::ComputerUseArtifacts&) {
    return std::optional<std::string>();
}

// `overlay`: the overlay passes' failure flag of every watchdog the launcher
// runs; `store`: what each watchdog pass reads the settings through.
launcher::LauncherServices launcher_services(std::shared_ptr<page::OverlaySyncState> overlay,
                                             std::shared_ptr<const settings::Store> store) {
    return launcher::LauncherServices{
        .computer_use_artifacts_resolve = desktop::computer_use_artifacts_resolve,
        .computer_use_sky_exports_patch = computer_use_exports_unchanged,
        // The program carries no work-browser check and no native-menu
        // localiser: nothing works on the app's main-process inspector, so the
        // app is started without one.
        .work_browser_compat_startup = std::nullopt,
        .bridge_watchdog = [overlay, store](launcher::BridgeWatchdogStart start) {
            return bridge_watchdog_run(std::move(start), overlay, store);
        },
        .loopback_free_port_near = launcher::loopback_free_port_near,
        .cdp_port_listening = launcher::cdp_port_listening,
        .packaged_app_activate = platform::packaged_app_activate,
    };
}

}  // namespace

Ports app_ports(std::shared_ptr<async::Event> shutdown) {
    // The settings store of these ports, which shapes every loaded profile
    // with the relay configuration's rules.
    Port<const settings::Store> settings_store =
        std::make_shared<const settings::Store>(std::make_shared<const relay::RelayProfileRules>());
    // The API route clients of these ports: the transport, the proxy, the
    // Claude relay, the catalogue probe and the channel requests send through them.
    Port<service::ApiClients> api_clients = std::make_shared<service::ApiClients>();
    // The channel catalogue and monitor of these ports, shared by every area that reads them.
    ChannelState channels(settings_store.share(), api_clients.share());
    const CatalogState catalog(settings_store.share(), api_clients.share());
    connect_model_sources_refresh(channels.catalog, catalog);
    // The model catalogue's rules and the computer-use guard, handed to the
    // Codex configuration writer and the proxy.
    const relay::ConfigNeighbours neighbours{
        .catalog = catalog::model_catalog_relay_services(),
        .computer_use = make_computer_use_services(),
    };
    Port<UserScriptPort> user_scripts = make_user_script_port();
    Port<SessionRepairPort> session_repair = make_session_repair_port();
    Port<InjectionPort> injection = make_injection_port(user_scripts);
    // The composer attempts and the route probes' samples of these ports.
    Port<service::ComposerStats> composer_stats =
        std::make_shared<service::ComposerStats>(std::make_shared<service::NetworkQuality>(), settings_store.share());
    return Ports{
        .settings_store = settings_store,
        .launch = std::make_shared<AppLaunchPort>(settings_store, session_repair, injection),
        .config = std::make_shared<AppConfigPort>(neighbours),
        .helper = std::make_shared<AppHelperPort>(settings_store, injection, session_repair, channels,
                                                  claude_service(api_clients.share()), neighbours.catalog,
                                                  std::make_shared<proxy::ForwardingState>(api_clients.share()),
                                                  composer_stats, shutdown),
        .injection = injection,
        .threads = make_thread_store_port(),
        .session_repair = session_repair,
        .catalog = make_catalog_port(channels.catalog, catalog),
        .channels = make_channel_port(channels),
        .zed = make_zed_port(settings_store.share()),
        .desktop = make_desktop_port(),
        .user_scripts = user_scripts,
        .transport = make_transport_port(api_clients.share()),
        .composer_stats = composer_stats,
        .api_clients = api_clients,
        .launcher_services = launcher_services(std::make_shared<page::OverlaySyncState>(), settings_store.share()),
        .shutdown = shutdown,
    };
}

}  // namespace vv::app
