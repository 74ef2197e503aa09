#include <mutex>
#include <optional>
#include <utility>

#include "common/json.h"
#include "platform/fs.h"
#include "service/composer_stats.h"
#include "settings/settings.h"
#include "support/paths.h"

namespace vv::service {

namespace {

std::string scope_key_of(const std::filesystem::path* path) {
    settings::BackendSettings s = settings::settings_default();
    if (path)
        if (auto loaded = settings::settings_load(*path)) s = std::move(*loaded);
    settings::RelayProfile active = settings::settings_active_relay_profile(s);
    // A JSON array keeps an absent value apart from every present one.
    Json key = Json::array();
    key.push_back(s.activeRelayId);
    key.push_back(s.vandrelApiKeyId ? Json(*s.vandrelApiKeyId) : Json(nullptr));
    key.push_back(s.vandrelCustomApiKeyId ? Json(*s.vandrelCustomApiKeyId) : Json(nullptr));
    key.push_back(active.upstreamBaseUrl);
    return key.dump();
}

// The file's identity: the settings are written by replacing the file, so a
// new version has a new inode, and an edit in place changes size or mtime.
using Identity = std::pair<std::string, platform::FileIdentity>;

Identity identity_of(const std::filesystem::path& path) { return {path.string(), platform::file_identity(path)}; }

}  // namespace

std::string composer_scope_key() {
    // Loading the settings costs about a millisecond; the key is kept until the
    // file changes.
    static std::mutex m;
    static std::optional<std::pair<Identity, std::string>> cached;
    auto path = support::settings_file_path();
    if (!path) return scope_key_of(nullptr);
    Identity id = identity_of(*path);
    {
        std::lock_guard lock(m);
        if (cached && cached->first == id) return cached->second;
    }
    std::string key = scope_key_of(&*path);
    // A file changed while it was read is read again next time.
    if (identity_of(*path) == id) {
        std::lock_guard lock(m);
        cached.emplace(id, key);
    }
    return key;
}

}  // namespace vv::service
