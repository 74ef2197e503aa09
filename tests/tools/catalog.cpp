// The model catalogue as the launcher serves it, for the end-to-end tests:
//   vvtool_catalog <step>...
// with the steps "catalog" (the bridge's /codex-model-catalog), "refresh"
// (/codex-model-catalog/refresh) and "apply" (the selection in settings.json
// written to the Codex home, as a launch does). Everything goes through
// the program's ports and the application's bridge hooks. The data directory and
// the Codex home come from HOME / CODEX_HOME as the launcher resolves them.
// Prints one compact JSON line per step ({"error": ...} for a failed step).
#include <cstdio>
#include <string>

#include "app/bridge_hooks.h"
#include "app/ports.h"
#include "async/runtime.h"
#include "settings/settings.h"
#include "settings/codex_home_dir.h"
#include "support/paths.h"

using vv::Json;

static void print(const Json& j) {
    std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

static Json error_line(const vv::Error& e) { return Json{{"error", e.user_text_for_tests()}}; }

int main(int argc, char** argv) {
    vv::app::Ports ports = vv::app::app_ports();
    auto home = vv::settings::codex_home_dir();
    if (!home) {
        print(error_line(home.error()));
        return 1;
    }
    vv::async::Runtime rt{vv::async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
    auto hooks = std::make_shared<vv::app::AppBridgeHooks>(ports, std::nullopt, vv::app::UserScriptStore{}, *home,
                                                           std::make_shared<std::atomic<std::uint16_t>>(0));
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "catalog" || step == "refresh") {
            auto r = rt.block_on_for_tests(step == "catalog" ? hooks->codex_model_catalog() : hooks->refresh_codex_model_catalog());
            if (r) print(*r);
            else { print(error_line(r.error())); ++failures; }
        } else if (step == "apply") {
            auto path = vv::support::settings_file_path();
            auto s = path ? ports.settings_store->load(*path) : vv::Result<vv::settings::BackendSettings>(std::unexpected(path.error()));
            vv::Status st = s ? ports.config->apply_selection(*s, 57321, std::nullopt) : vv::Status(std::unexpected(s.error()));
            if (st) print(Json{{"applied", true}});
            else { print(error_line(st.error())); ++failures; }
        } else {
            std::fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
    }
    return failures ? 1 : 0;
}
