#include "bridge/router.h"

#include "bridge/dispatcher.h"

namespace vv::bridge {

namespace {

// Everything is a parameter, so the request owns its router copy whatever
// happens to the handler.
Task<Result<Json>> handle_request(BridgeRouter router, std::string path, Json payload) {
    auto op = dispatch_bridge_request(std::move(router), std::move(path), std::move(payload));
    Json answer = co_await std::move(op);
    co_return answer;
}

}  // namespace

BridgeRequestHandler bridge_request_handler(BridgeRouter router) {
    return [router = std::move(router)](std::string path, Json payload) {
        return handle_request(router, std::move(path), std::move(payload));
    };
}

}  // namespace vv::bridge
