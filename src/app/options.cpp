#include "app/options.h"

#include "common/text.h"
#include "platform/fs.h"
#include "launcher/launch_status.h"
#include "settings/client_profiles.h"
#include "support/codex_home.h"
#include "support/paths.h"

namespace vv::app {

std::optional<std::uint16_t> port_value_parse(std::string_view text) {
    auto v = text::decimal_u64(text, 65535);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

bool args_have_flag(const std::vector<std::string>& args, std::string_view flag) {
    for (const auto& a : args)
        if (a == flag) return true;
    return false;
}

LauncherOptions launcher_options_default() {
    LauncherOptions o;
    if (auto path = launcher::launch_status_path(std::nullopt)) o.status_path = *path;
    return o;
}

settings::CodexClientProfile codex_client_paths_from_profile(const settings::CodexClientProfile& p) {
    settings::CodexClientProfile c;
    c.appPath = p.appPath;
    c.codexHome = p.codexHome;
    c.userDataPath = p.userDataPath;
    c.debugPort = p.debugPort;
    c.helperPort = p.helperPort;
    using K = settings::ActiveSelection::Kind;
    switch (p.activeSelection.kind) {
        case K::Relay: c.activeSelection = settings::ActiveSelection::relay(p.activeSelection.profileId); break;
        case K::Official: c.activeSelection = settings::ActiveSelection::official(p.activeSelection.accountKey); break;
        case K::OfficialLive: c.activeSelection = settings::ActiveSelection::official_live(); break;
        case K::Unset: c.activeSelection = settings::ActiveSelection::unset(); break;
    }
    return c;
}

LauncherOptions launcher_options_parse(const settings::Store& store, const std::vector<std::string>& args) {
    LauncherOptions o = launcher_options_default();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool takes_value = a == "--debug-port" || a == "--helper-port" || a == "--app-path";
        if (!takes_value || i + 1 >= args.size()) continue;
        const std::string& value = args[++i];  // consumed whatever it looks like
        if (a == "--debug-port") {
            if (auto p = port_value_parse(value)) {
                o.debug_port = *p;
                o.debug_port_origin = launcher::PortOrigin::CommandLine;
            }
        } else if (a == "--helper-port") {
            if (auto p = port_value_parse(value)) {
                o.helper_port = *p;
                o.helper_port_origin = launcher::PortOrigin::CommandLine;
            }
        } else {
            std::string trimmed = text::trimmed(value);
            if (!trimmed.empty()) o.app_path = fs::path(trimmed);
        }
    }
    if (o.app_path) {
        if (auto path = support::settings_file_path()) {
            if (auto loaded = store.load(*path)) {
                if (auto found = settings::settings_find_client_profile(*loaded, platform::display(*o.app_path)))
                    o.client_profile = codex_client_paths_from_profile(*found);
            }
        }
    }
    if (!o.client_profile) {
        // A test instance's ports are its own choice, not the command line's.
        const std::uint16_t given_debug = o.debug_port, given_helper = o.helper_port;
        o.debug_port = support::test_instance_debug_port(o.debug_port);
        o.helper_port = support::test_instance_helper_port(o.helper_port);
        if (o.debug_port != given_debug) o.debug_port_origin = launcher::PortOrigin::Chosen;
        if (o.helper_port != given_helper) o.helper_port_origin = launcher::PortOrigin::Chosen;
    } else {
        if (auto path = launcher::launch_status_path(o.client_profile)) o.status_path = *path;
    }
    return o;
}

}  // namespace vv::app
