// Prints the Codex home the launcher would use in this environment, or the
// user-facing error (exit status 1).
#include <cstdio>

#include "support/codex_home.h"
#include "settings/codex_home_dir.h"

int main() {
    auto home = vv::settings::codex_home_dir();
    if (!home) {
        std::fprintf(stderr, "%s\n", home.error().user_text_for_tests().c_str());
        return 1;
    }
    std::printf("%s\n", home->c_str());
    return 0;
}
