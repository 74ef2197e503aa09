#include "settings/profile_rules.h"

#include <atomic>

namespace vv::settings {

namespace {
std::atomic<Status (*)(RelayProfile&)> normalize_rule{nullptr};
std::atomic<bool (*)(const RelayProfile&)> routes_rule{nullptr};
}  // namespace

void install_profile_rules(const ProfileRules& rules) {
    normalize_rule.store(rules.normalize);
    routes_rule.store(rules.routes_via_chat_base_url);
}

Status profile_rules_normalize(RelayProfile& p) {
    auto rule = normalize_rule.load();
    return rule ? rule(p) : Status{};
}

bool profile_rules_routes_via_chat_base_url(const RelayProfile& p) {
    auto rule = routes_rule.load();
    return rule && rule(p);
}

}  // namespace vv::settings
