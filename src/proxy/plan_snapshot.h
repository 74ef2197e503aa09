#pragma once
// The picture a request's plan is made from: the settings as the request's
// client profile sees them and the model index built from them. It is made
// once and shared by pointer (every request holds the same immutable
// snapshot) until one of the files it was made from changes, so that a warm
// request neither waits for the blocking pool nor parses anything: telling
// whether the snapshot is still current costs a few stat calls.
//
// What it is made from: settings.json, the test instance's description (its
// helper port decides which upstream addresses are the helper's own, its
// Codex home is the requests' own), CODEX_HOME, and the saved API route (it
// decides whether the maker's relay in direct mode goes through the helper).
// The files are told apart by their identities, never read, until one
// changes. The API keys are not in it: a candidate's key is looked up per
// request through the credential store's own cache (a stat while the store is
// unchanged), a cost that does not grow with the number of profiles.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "helper/proxy_port.h"
#include "platform/fs.h"
#include "proxy/relay_resolution.h"
#include "settings/store.h"

namespace vv::proxy {

// The settings as the request's client profile sees them: settings.json (the
// defaults when it cannot be loaded) with the profile's own active selection.
settings::BackendSettings proxy_request_settings(const settings::Store& store,
                                                 const std::filesystem::path& settings_path,
                                                 const std::optional<helper::ClientPaths>& client_paths);

struct PlanSnapshot {
    std::shared_ptr<const BackendSettings> settings;
    // While settings.json cannot be read (the defaults stand in for it), what
    // every proxy request is answered instead of being sent on with settings
    // the user never chose.
    std::optional<std::string> settings_problem;
    ModelIndex models;  // built from *settings
    // The Codex home of a request that names none (settings::codex_home_dir,
    // empty when it cannot be told); not looked for when the client's paths
    // name one.
    std::filesystem::path codex_home;

    // The Codex home the request uses: the client's, else the snapshot's.
    const std::filesystem::path& codex_home_for(const std::optional<helper::ClientPaths>& paths) const {
        return paths && !paths->codex_home.empty() ? paths->codex_home : codex_home;
    }
};

class PlanSnapshots {
public:
    // `store`: what the settings are loaded through; `catalog`: the model
    // catalogue's rules the model index is built with.
    PlanSnapshots(std::shared_ptr<const settings::Store> store,
                  std::shared_ptr<const relay::ModelCatalogServices> catalog)
        : store_(std::move(store)), catalog_(std::move(catalog)) {}

    // The kept snapshot when nothing it was made from has changed; null when
    // it must be built. Only looks at the files (stat), never reads them.
    std::shared_ptr<const PlanSnapshot> current(const std::filesystem::path& settings_path,
                                                const std::optional<helper::ClientPaths>& paths) const;
    // Reads the settings and builds a snapshot: file reads and parses, so it
    // runs on the blocking pool. The snapshot is kept for later requests when
    // its files did not change while they were read and had settled before
    // (file times tick coarsely: a file written just now may change again
    // without its times showing it).
    std::shared_ptr<const PlanSnapshot> build(const std::filesystem::path& settings_path,
                                              const std::optional<helper::ClientPaths>& paths);

private:
    // What a snapshot was made from, compared whole.
    struct Sources {
        platform::FileIdentity settings_file;
        std::string instance_path;  // the test instance's description, or why it has none
        platform::FileIdentity instance_file;
        std::optional<std::string> codex_home_env;
        bool codex_home_env_is_folder = false;
        std::string api_route;  // the saved route, or why it could not be read
        std::optional<std::string> client_app;
        bool operator==(const Sources&) const = default;
    };
    static Sources sources_now(const std::filesystem::path& settings_path,
                               const std::optional<helper::ClientPaths>& paths);

    std::shared_ptr<const settings::Store> store_;
    std::shared_ptr<const relay::ModelCatalogServices> catalog_;
    mutable std::mutex mutex_;
    std::filesystem::path kept_path_;
    Sources kept_sources_;
    std::shared_ptr<const PlanSnapshot> kept_;
};

}  // namespace vv::proxy
