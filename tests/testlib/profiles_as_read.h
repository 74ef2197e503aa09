#pragma once
// A settings store for tests below the relay configuration, whose profile
// rules do not matter to them: every profile stays as read, and none reaches
// its upstream through the Chat Completions bridge.
#include <memory>

#include "settings/store.h"

namespace vv::testlib {

class ProfilesAsRead final : public settings::ProfileRules {
public:
    Status normalize(settings::RelayProfile&) const override { return {}; }
    bool routes_via_chat_base_url(const settings::RelayProfile&) const override { return false; }
};

inline std::shared_ptr<const settings::Store> profiles_as_read_store() {
    return std::make_shared<const settings::Store>(std::make_shared<const ProfilesAsRead>());
}

}  // namespace vv::testlib
