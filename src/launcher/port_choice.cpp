#include "launcher/port_choice.h"

#include <fmt/format.h>

#include "common/json.h"
#include "launcher/port_conflict.h"
#include "launcher/process_state.h"
#include "support/event_log.h"

namespace vv::launcher {

PortProbes port_probes_default() {
    PortProbes p;
    p.free_port_near = loopback_free_port_near;
    p.holder_of = [](std::uint16_t port) -> std::optional<PortHolder> {
        auto found = port_occupier_find(port);
        if (!found) return std::nullopt;
        return PortHolder{path_file_name_text(fs::path(found->image_name)), found->pid};
    };
    return p;
}

Result<std::uint16_t> launcher_port_choose(std::string_view flag, std::uint16_t requested, PortOrigin origin,
                                           const PortProbes& probes) {
    std::uint16_t port = probes.free_port_near(requested);
    if (port == requested) return port;
    std::optional<PortHolder> holder = probes.holder_of ? probes.holder_of(requested) : std::nullopt;
    if (origin == PortOrigin::CommandLine) {
        if (holder)
            return fail(fmt::format("命令行指定的端口 {} 已被「{}」(pid {}) 占用，无法启动；请结束该程序，或用 {} 换一个端口后重试",
                                    requested, holder->image, holder->pid, flag));
        return fail(fmt::format("命令行指定的端口 {} 已被其他程序占用，无法启动；请结束该程序，或用 {} 换一个端口后重试",
                                requested, flag));
    }
    Json fields = Json::object();
    fields["option"] = std::string(flag);
    fields["requested"] = requested;
    fields["port"] = port;
    fields["holder_pid"] = holder ? Json(holder->pid) : Json(nullptr);
    fields["holder"] = holder ? Json(holder->image) : Json(nullptr);
    (void)support::log_event("launcher.port_moved", fields);
    return port;
}

}  // namespace vv::launcher
