#pragma once
// Two rules about relay profiles that the settings store applies but that
// belong to the relay configuration, which sits above the settings: bringing a
// loaded profile into shape (the maker's relay gets its fixed setup, window
// suffixes move to modelWindows, ...) and whether a profile reaches its
// upstream through the helper's Chat Completions bridge.
//
// The relay area implements them; the composition root builds the store with
// that implementation (settings/store.h).
#include "common/error.h"
#include "settings/settings.h"

namespace vv::settings {

class ProfileRules {
public:
    virtual ~ProfileRules() = default;
    // On an error the profile keeps the changes made before it.
    virtual Status normalize(RelayProfile& p) const = 0;
    virtual bool routes_via_chat_base_url(const RelayProfile& p) const = 0;
};

}  // namespace vv::settings
