#pragma once
// One upstream request of the forwarding: its headers, and the send that
// waits for the response head no longer than a header timeout. The body is
// left in the exchange for the caller to read piece by piece.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "helper/proxy_port.h"
#include "http/client.h"
#include "proxy/chat_json.h"
#include "proxy/upstream_errors.h"

namespace vv::service {
struct ComposerRequestContext;
}

namespace vv::proxy {

// Header timeouts of the Responses forwarding and of the model list.
inline constexpr std::chrono::seconds kStreamHeaderTimeout{120};
inline constexpr std::chrono::seconds kPlainHeaderTimeout{30};
inline constexpr std::chrono::seconds kModelsHeaderTimeout{30};

// POST to the URL with "Authorization: Bearer <key>" (marked sensitive),
// "Content-Type: application/json", for a stream "Accept: text/event-stream"
// and "Cache-Control: no-cache", and the body written compactly.
http::Request upstream_request_headers(std::string url, std::string_view api_key, bool stream, const Json& body);
// The same with the body's text as it goes out.
http::Request upstream_request_headers(std::string url, std::string_view api_key, bool stream, std::string body_text);
// Makes the request send the client's bytes as they came, without a copy.
void upstream_send_request_text(http::Request& request, const helper::SharedBody& text);

struct UpstreamResponse {
    http::Exchange exchange;  // body unread
    http::ResponseHead head;
};

// Sends and waits for the head within `head_timeout`. Failures: the header
// timeout ("上游请求超过 {} 秒未返回响应头", over a timeout cause) or any other
// failure of the client before the head, under "上游请求失败：" and its cause.
// The telemetry headers (and the composer session's header when there is one)
// are added last, right before the send. With a departure, nothing is sent
// for a client that has left, and the transfer is cancelled when it leaves.
boost::asio::awaitable<std::expected<UpstreamResponse, SendFailure>> protocol_proxy_send_upstream(
    const http::Client& client, http::Request request, std::chrono::milliseconds head_timeout,
    std::optional<std::string> session_id = std::nullopt, service::ComposerRequestContext* composer = nullptr,
    helper::ClientDeparture* departure = nullptr);

// Whether the request's client has left (a forwarding then tries no further candidate).
inline bool client_gone(const std::shared_ptr<helper::ClientDeparture>& departure) {
    return departure && departure->gone();
}

// The Content-Type value when every byte is a tab or lies in 0x20..0x7E, else "".
std::string upstream_content_type(const http::ResponseHead& head);
bool is_event_stream_content_type(std::string_view content_type);

}  // namespace vv::proxy
