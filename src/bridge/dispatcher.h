#pragma once
// The bridge path dispatcher: one bridge call (path and payload) in, exactly
// one JSON answer out. Paths are matched exactly; every failure on a known
// path becomes the failure answer, an unknown path the unknown-path answer.
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/hooks.h"
#include "common/error.h"

namespace vv::bridge {

Task<Json> dispatch_bridge_request(BridgeRouter router, std::string path, Json payload);

}  // namespace vv::bridge
