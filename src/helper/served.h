#pragma once
// What every route does with the request it serves: the request's deferred
// log events, its body's context, and the writers of its answers. The router
// and the model routes both build on this; neither calls the other's writers.
// Included only by the server's own .cpp files (it brings in Asio and Beast).
#include <functional>
#include <string>
#include <string_view>

#include "helper/internal.h"

namespace vv::helper::detail {

// Writes the request's deferred events, in order, and forgets them.
void log_deferred_events(Served& s);

// The body's top-level members without the conversation, null when the body is
// not a JSON object: one pass over the body, however often it is asked for.
const Json& request_context(Served& s);

// Writes a complete answer (with the request's cross-origin lines and any
// extra head lines, each ending in CR LF).
awaitable<Status> write_complete(Served& s, std::string_view status, std::string_view content_type,
                                 std::string_view body, std::string_view extra_lines = {});
// Writes a complete answer and records a failure once the client has all but
// the last byte: a client gone before that leaves no record, and a client that
// has the whole answer always finds the record in place.
awaitable<Status> write_complete_recording(Served& s, std::string_view status, std::string_view content_type,
                                           std::string_view body, const std::function<void()>& record,
                                           std::string_view extra_lines = {});
// Writes the 502 of a proxy route, then records the failure and logs the event.
awaitable<Status> write_bad_gateway(Served& s, std::string_view event, std::string message, const Json& summary);
// Writes a service endpoint's JSON answer (the preflight answer to OPTIONS),
// logs its event and shuts the sending side.
awaitable<Status> write_service_answer(Served& s, std::string_view status, const Json& body,
                                       std::string_view event);

}  // namespace vv::helper::detail
