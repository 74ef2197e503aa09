#pragma once
// Two rules about relay profiles that the settings store applies but that
// belong to the relay configuration, which sits above the settings: bringing a
// loaded profile into shape (the maker's relay gets its fixed setup, window
// suffixes move to modelWindows, ...) and whether a profile reaches its
// upstream through the helper's Chat Completions bridge.
//
// The relay area installs its rules (relay::install_profile_rules()); every
// program that links the relay configuration has them from start-up on. Until
// they are installed a loaded profile stays as it was read and no profile
// routes through the bridge.
#include "common/error.h"
#include "settings/settings.h"

namespace vv::settings {

struct ProfileRules {
    // On an error the profile keeps the changes made before it.
    Status (*normalize)(RelayProfile&) = nullptr;
    bool (*routes_via_chat_base_url)(const RelayProfile&) = nullptr;
};

void install_profile_rules(const ProfileRules& rules);

Status profile_rules_normalize(RelayProfile& p);
bool profile_rules_routes_via_chat_base_url(const RelayProfile& p);

}  // namespace vv::settings
