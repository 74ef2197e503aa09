#pragma once
// The request handler a bridge session calls.
#include <memory>

#include "bridge/hooks.h"

namespace vv::bridge {

// A handler over the router: each call copies the router into its own
// request and runs the dispatcher there; it always answers.
BridgeRequestHandler bridge_request_handler(BridgeRouter router);

}  // namespace vv::bridge
