#pragma once
// The settings store as the program builds it: with the relay configuration's
// own profile rules. For tests that load or save settings.json.
#include <memory>

#include "relay/relay_config.h"
#include "settings/store.h"

namespace vv::testlib {

inline std::shared_ptr<const settings::Store> relay_rules_store() {
    return std::make_shared<const settings::Store>(std::make_shared<const relay::RelayProfileRules>());
}

}  // namespace vv::testlib
