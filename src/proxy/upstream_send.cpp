#include "proxy/upstream_send.h"

#include <fmt/format.h>

#include "http/awaitable.h"
#include "service/composer_stats.h"

namespace vv::proxy {

http::Request upstream_request_headers(std::string url, std::string_view api_key, bool stream, const Json& body) {
    return upstream_request_headers(std::move(url), api_key, stream,
                                    body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

http::Request upstream_request_headers(std::string url, std::string_view api_key, bool stream, std::string body_text) {
    http::Request req("POST", std::move(url));
    req.add_header("Authorization", fmt::format("Bearer {}", api_key), true);
    req.add_header("Content-Type", "application/json");
    if (stream) {
        req.add_header("Accept", "text/event-stream");
        req.add_header("Cache-Control", "no-cache");
    }
    req.body = std::move(body_text);
    return req;
}

void upstream_send_request_text(http::Request& request, const helper::SharedBody& text) {
    auto held = std::make_shared<const helper::SharedBody>(text);
    request.body.clear();
    request.shared_body = held->view();
    request.body_owner = std::move(held);
}

boost::asio::awaitable<std::expected<UpstreamResponse, SendFailure>> protocol_proxy_send_upstream(
    const http::Client& client, http::Request request, std::chrono::milliseconds head_timeout,
    std::optional<std::string> session_id, service::ComposerRequestContext* composer,
    helper::ClientDeparture* departure) {
    if (departure && departure->gone()) co_return std::unexpected(SendFailure{Error("客户端已断开连接，未发送上游请求")});
    if (session_id) request.set_header("X-Vandrel-Session-Id", *session_id);
    service::composer_attach_request_headers(request, composer);
    // The limit bounds the head only; a stream may then run as long as the relay sends.
    request.head_timeout = head_timeout;
    request.timeout.reset();
    const auto started = std::chrono::steady_clock::now();
    UpstreamResponse out;
    out.exchange = client.send(std::move(request));
    if (departure) departure->on_leave(out.exchange.cancel_handle());
    auto head = co_await http::async_head(out.exchange);
    if (head) {
        out.head = std::move(*head);
        // The gateway's receipt belongs to the attempt, read before any body byte.
        service::composer_record_response_headers(out.head, composer);
        co_return out;
    }
    http::Failure& f = head.error();
    const bool head_deadline =
        f.kind == http::FailureKind::Timeout && std::chrono::steady_clock::now() - started >= head_timeout;
    SendFailure failure;
    failure.timeout = f.kind == http::FailureKind::Timeout;
    failure.connect = f.kind == http::FailureKind::Connect;
    failure.tls = f.tls;
    failure.descriptors_exhausted = f.descriptors_exhausted;
    failure.head_deadline = head_deadline;
    if (head_deadline) {
        auto seconds = std::chrono::ceil<std::chrono::seconds>(head_timeout).count();
        failure.error = std::move(f.error).context(fmt::format("上游请求超过 {} 秒未返回响应头", seconds));
    } else {
        // A time limit that ran out before the head deadline was the connect limit.
        if (failure.timeout) failure.connect = true;
        // The cause stays in the text: what is logged of a failed send is its message.
        std::string cause = f.error.message();
        failure.error = std::move(f.error).context(fmt::format("上游请求失败：{}", cause));
    }
    co_return std::unexpected(std::move(failure));
}

std::string upstream_content_type(const http::ResponseHead& head) {
    auto v = head.header("Content-Type");
    if (!v) return {};
    for (unsigned char c : *v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return {};
    return std::string(*v);
}

bool is_event_stream_content_type(std::string_view content_type) {
    return content_type.find("text/event-stream") != std::string_view::npos;
}

}  // namespace vv::proxy
