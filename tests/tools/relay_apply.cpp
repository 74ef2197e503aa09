// Applies the effective selection of a settings document to a Codex home with
// the launcher's own code (the program's configuration port):
// vvtool_relay_apply <settings.json> [helper port].
// The Codex home is CODEX_HOME (or HOME/.codex) as the launcher resolves it.
// Prints "applied" and exits 0, or prints the error and exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/ports.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vvtool_relay_apply <settings.json> [helper port]\n");
        return 2;
    }
    const std::uint16_t port = argc > 2 ? static_cast<std::uint16_t>(std::atoi(argv[2])) : 57321;
    const vv::app::Ports ports = vv::app::app_ports();
    auto settings = ports.settings_store->load(argv[1]);
    if (!settings) {
        std::fprintf(stderr, "%s\n", settings.error().user_text_for_tests().c_str());
        return 1;
    }
    auto st = ports.config->apply_selection(*settings, port, std::nullopt);
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().user_text_for_tests().c_str());
        return 1;
    }
    std::printf("applied\n");
    return 0;
}
