#include <boost/asio/this_coro.hpp>

#include "app/guard.h"
#include "app/ports.h"
#include "async/runtime.h"
#include "async/spawn.h"
#include "helper/server.h"
#include "proxy/protocol_proxy.h"
#include "service/network_quality.h"
#include "support/event_log.h"

namespace vv::app {

namespace {

// ---- subsystem 6: the local helper server ---------------------------------------------

helper::ClientPaths client_paths_of(const settings::CodexClientProfile& p) {
    helper::ClientPaths c;
    c.app_path = p.appPath;
    c.codex_home = p.codexHome;
    c.user_data_path = p.userDataPath;
    c.active_selection = settings::active_selection_serialize(p.activeSelection);
    return c;
}

helper::HelperContext helper_context(std::shared_ptr<LauncherCore> core) {
    helper::HelperContext ctx;
    if (core->client_profile) ctx.client_paths = client_paths_of(*core->client_profile);
    // Looked up at each request: the route installed last is the one served.
    ctx.session_repair = std::make_shared<const helper::SessionRepairHook>(
        [core](const std::string& path, const Json& body) -> Result<Json> {
            auto route = core->current_session_repair_route();
            if (!route) return fail(not_wired("session repair"));
            return (*route)(path, body);
        });
    ctx.services.renderer_revision = [] { return ports().injection->renderer_revision(); };
    // Subsystems 7 and 8: Responses, Chat Completions and model lists go upstream.
    ctx.services.proxy = std::make_shared<proxy::ProtocolProxy>();
    // Subsystem 10: the route probes' samples behind /network-quality/snapshot.
    ctx.services.network_quality_snapshot = [] { return service::network_quality_snapshot(); };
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

class AppHelperPort : public HelperPort {
public:
    Task<Status> helper_only_bind_and_serve(LauncherState state, std::uint16_t helper_port) override {
        helper::ServeOptions options;
        options.port = helper_port;
        options.executor = async::Runtime::current()->executor();
        auto ctx = helper_context(state.core);
        auto server = co_await helper::serve(std::move(ctx), std::move(options));
        if (!server) co_return std::unexpected(server.error());
        co_await replace_task_slot(&state.core->helper_task, helper_task_of(*server));
        co_return Status{};
    }

    Task<Status> helper_runtime_start(std::shared_ptr<LauncherCore> core, std::uint16_t helper_port) override {
        helper::ServeOptions options;
        options.port = helper_port;
        options.executor = async::Runtime::current()->executor();
        auto ctx = helper_context(core);
        auto server = co_await helper::helper_server_start(std::move(ctx), std::move(options));
        if (!server) co_return std::unexpected(server.error());
        co_await replace_task_slot(&core->helper_task, helper_task_of(*server));
        co_return Status{};
    }

    Json local_service_status_snapshot(std::optional<settings::CodexClientProfile> profile,
                                       std::uint16_t helper_port) override {
        std::optional<helper::ClientPaths> paths;
        if (profile) paths = client_paths_of(*profile);
        helper::StatusSource source;
        auto inputs = source.inputs(paths);
        std::vector<helper::PortProbe> probes{{helper_port, loopback_port_listening(helper_port)}};
        return helper::local_service_status_serialize(helper::local_service_status_compute(inputs, probes));
    }
};

}  // namespace

// The one place where the subsystems built so far plug their services into
// start-up. A subsystem that arrives adds its line here; until then its port
// keeps answering that the service is not wired.
void install_ports() {
    Ports p = ports();
    p.helper = std::make_shared<AppHelperPort>();
    set_ports(std::move(p));
}

}  // namespace vv::app
