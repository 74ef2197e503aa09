#include "devtools/evaluate.h"

namespace vv::devtools {

namespace {

Task<Result<Json>> evaluate_with(std::string websocket_url, Json params) {
    auto session = co_await cdp_connect_websocket(std::move(websocket_url));
    if (!session) co_return fail(session.error());
    auto reply = co_await (*session)->send_command_await(1, "Runtime.evaluate", std::move(params));
    if (!reply) co_return fail(reply.error());
    co_return cdp_check_evaluate_result(std::move(*reply));
}

}  // namespace

Task<Result<Json>> cdp_evaluate_once(std::string websocket_url, std::string expression, bool await_promise) {
    co_return co_await evaluate_with(std::move(websocket_url), cdp_evaluate_params_with(std::move(expression), await_promise));
}

Task<Result<Json>> cdp_evaluate_value_once(std::string websocket_url, std::string expression) {
    Json params = cdp_evaluate_params_with(std::move(expression), false);
    params["returnByValue"] = true;
    auto reply = co_await evaluate_with(std::move(websocket_url), std::move(params));
    if (!reply) co_return fail(reply.error());
    if (!reply->is_object() || !reply->contains("result")) co_return Json::object();
    co_return std::move((*reply)["result"]);
}

}  // namespace vv::devtools
