// The request being served, as every route uses it: its deferred events, its
// body's context and the writers of its answers.
#include "helper/served.h"

#include "helper/answers.h"
#include "helper/records.h"
#include "helper/request_log.h"
#include "support/event_log.h"

namespace vv::helper::detail {

void log_deferred_events(Served& s) {
    for (auto& [event, fields] : s.deferred_events) (void)support::log_event(event, fields);
    s.deferred_events.clear();
}

const Json& request_context(Served& s) {
    if (!s.context) s.context = s.req.body_members ? helper_request_context(s.req.body, *s.req.body_members) : Json(nullptr);
    return *s.context;
}

awaitable<Status> write_complete(Served& s, std::string_view status, std::string_view content_type,
                                 std::string_view body, std::string_view extra_lines) {
    if (auto w = co_await s.conn.write_all(complete_head(status, content_type, body.size(), s.cors_origin, extra_lines));
        !w)
        co_return w;
    co_return co_await s.conn.write_all(body);
}

awaitable<Status> write_complete_recording(Served& s, std::string_view status, std::string_view content_type,
                                           std::string_view body, const std::function<void()>& record,
                                           std::string_view extra_lines) {
    std::string answer = complete_head(status, content_type, body.size(), s.cors_origin, extra_lines);
    answer.append(body);
    std::string_view all(answer);
    if (auto w = co_await s.conn.write_all(all.substr(0, all.size() - 1)); !w) co_return w;
    record();
    co_return co_await s.conn.write_all(all.substr(all.size() - 1));
}

awaitable<Status> write_bad_gateway(Served& s, std::string_view event, std::string message, const Json& summary) {
    auto body = helper_write_json_body(helper_bad_gateway_body(message));
    auto failure = helper_failure_from_message(message, s.req.method, s.req.path, "502 Bad Gateway");
    auto record = [&] {
        if (auto path = helper_failure_file_path(s.ctx.client_paths)) helper_failure_persist(*path, failure);
    };
    if (auto w = co_await write_complete_recording(s, "502 Bad Gateway", kJsonType, body, record); !w) co_return w;
    Json extra = Json::object();
    extra["kind"] = std::string(helper_failure_kind_name(failure.kind));
    extra["message"] = std::move(message);
    json_object_merge(extra, summary);
    helper_outcome_log(event, s.req.method, s.req.path, "502 Bad Gateway", s.req.remote_addr, extra);
    co_return Status{};
}

awaitable<Status> write_service_answer(Served& s, std::string_view status, const Json& body,
                                       std::string_view event) {
    auto text = helper_write_json_body(body);
    helper_outcome_log(event, s.req.method, s.req.path, status, s.req.remote_addr);
    // One co_await per statement, never one in each arm of a conditional
    // expression: GCC 12 then destroys the awaited result twice, and a write
    // that failed (the client gone before its answer) freed its error twice.
    Status written;
    if (s.req.method == "OPTIONS")
        written = co_await s.conn.write_all(preflight_answer(s.cors_origin));
    else
        written = co_await write_complete(s, status, kJsonType, text);
    if (!written) co_return written;
    co_return s.conn.shutdown_send();
}

}  // namespace vv::helper::detail
