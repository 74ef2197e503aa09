#pragma once
// The workspace paths of the Codex app's .codex-global-state.json brought to
// one normalised form without duplicates; keys it does not name stay as they are.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace vv::provider_sync {

std::vector<std::string> workspace_root_strings(const Json& v);
std::vector<std::string> normalize_workspace_roots(const std::vector<std::string>& roots);
// The patched value of each of the five workspace keys present in the object.
Json patch_global_state(const Json& state);
// JSON equality in which the order of object keys does not matter.
bool json_equal_unordered(const Json& a, const Json& b);
// Whether any patched key differs from the state's value.
bool global_state_patch_differs(const Json& state, const Json& patch);

}  // namespace vv::provider_sync
