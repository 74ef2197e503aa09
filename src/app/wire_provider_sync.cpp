// Provider sync, session repair and the model-suffix cleaner behind the
// session-repair port; the Codex home's database list comes from the thread store.
#include "app/wire_threads.h"
#include "threads/storage.h"

namespace vv::app {

namespace {

class AppSessionRepairPort : public SessionRepairPort {
public:
    fs::path codex_state_db_resolve(const fs::path& codex_home) override {
        return threads::codex_state_db_resolve(codex_home);
    }
    std::vector<fs::path> codex_state_db_candidates(const fs::path& codex_home) override {
        return threads::codex_state_db_candidates(codex_home);
    }
};

}  // namespace

void install_provider_sync(Ports& p) { p.session_repair = std::make_shared<AppSessionRepairPort>(); }

}  // namespace vv::app
