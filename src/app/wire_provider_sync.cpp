// Provider sync, session repair and the model-suffix cleaner behind the
// session-repair port; the Codex home's database list comes from the thread store.
#include "app/wire_threads.h"
#include "provider_sync/repair.h"
#include "provider_sync/suffix.h"
#include "settings/codex_home_dir.h"
#include "support/paths.h"
#include "threads/storage.h"

namespace vv::app {

namespace {

provider_sync::RepairPlace place_of(const fs::path& codex_home) {
    // A request for a Codex home keeps its status in that home; one without
    // a home works on the default home with the status in the data folder.
    if (!codex_home.empty()) return {codex_home, provider_sync::session_repair_status_path_in(codex_home)};
    fs::path home = settings::codex_home_dir().value_or(fs::path(".codex"));
    return {home, support::app_data_dir().value_or(fs::path(".")) / "session-repair-status.json"};
}

class AppSessionRepairPort : public SessionRepairPort {
public:
    fs::path codex_state_db_resolve(const fs::path& codex_home) override {
        return threads::codex_state_db_resolve(codex_home);
    }
    std::vector<fs::path> codex_state_db_candidates(const fs::path& codex_home) override {
        return threads::codex_state_db_candidates(codex_home);
    }
    Result<Json> start_session_repair(fs::path codex_home, std::string scope, std::vector<std::string> ids) override {
        return provider_sync::start_session_repair(place_of(codex_home), scope, ids);
    }
    Result<Json> inspect_session_repair(fs::path codex_home, std::vector<std::string> ids) override {
        return provider_sync::inspect_session_repair(place_of(codex_home), ids);
    }
    Json session_repair_status_read_in(const fs::path& codex_home) override {
        auto place = place_of(codex_home);
        return provider_sync::session_repair_status_json(place.status_path,
                                                         provider_sync::session_repair_request_lock_in(place.codex_home));
    }
    Result<Json> codex_sqlite_sanitize_model_suffixes(const fs::path& codex_home) override {
        auto r = provider_sync::codex_sqlite_sanitize_model_suffixes(codex_home);
        if (!r) return std::unexpected(r.error());
        return Json{{"scanned", r->scanned}, {"updated", r->updated}};
    }
};

}  // namespace

std::shared_ptr<SessionRepairPort> make_session_repair_port() { return std::make_shared<AppSessionRepairPort>(); }

}  // namespace vv::app
