#include <optional>
#include <utility>

#include "common/json.h"
#include "platform/fs.h"
#include "service/composer_stats.h"
#include "settings/store.h"
#include "support/paths.h"

namespace vv::service {

namespace {

std::string scope_key_of(const settings::Store& store, const std::filesystem::path* path) {
    settings::BackendSettings s = settings::settings_default();
    if (path)
        if (auto loaded = store.load(*path)) s = std::move(*loaded);
    settings::RelayProfile active = settings::settings_active_relay_profile(s);
    // A JSON array keeps an absent value apart from every present one.
    Json key = Json::array();
    key.push_back(s.activeRelayId);
    key.push_back(s.vandrelApiKeyId ? Json(*s.vandrelApiKeyId) : Json(nullptr));
    key.push_back(s.vandrelCustomApiKeyId ? Json(*s.vandrelCustomApiKeyId) : Json(nullptr));
    key.push_back(active.upstreamBaseUrl);
    return key.dump();
}

}  // namespace

std::string ComposerStats::scope_key() const {
    // Loading the settings costs about a millisecond; the key is kept until the
    // file changes. The settings are written by replacing the file, so a new
    // version has a new inode, and an edit in place changes size or mtime.
    auto path = support::settings_file_path();
    if (!path) return scope_key_of(*settings_, nullptr);
    const std::string name = path->string();
    const platform::FileIdentity before = platform::file_identity(*path);
    if (auto memo = scope_memo_.lock())
        if (**memo && (**memo)->path == name && (**memo)->file == before) return (**memo)->key;
    std::string key = scope_key_of(*settings_, &*path);
    // A file changed while it was read is read again next time.
    if (platform::file_identity(*path) == before)
        if (auto memo = scope_memo_.lock()) **memo = ScopeMemo{name, before, key};
    return key;
}

}  // namespace vv::service
