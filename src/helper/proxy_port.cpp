// Defaults of the proxy seam: a server without a protocol proxy answers its
// model routes with a clear 502 instead of hanging or crashing.
#include "helper/proxy_port.h"

#include <fmt/format.h>

#include "common/text.h"

namespace vv::helper {

namespace {

class PassNothing final : public StreamConverter {
public:
    std::string feed(std::string_view) override { return {}; }
    std::string fail(std::string_view, std::string_view) override { return {}; }
    std::string finish() override { return {}; }
    Json usage() const override { return nullptr; }
};

}  // namespace

boost::asio::awaitable<Status> ProxyService::forward_responses(const ProxyRequest&, AnswerSink&) {
    co_return fail(kProxyNotWired);
}

boost::asio::awaitable<Status> ProxyService::forward_chat_completions(const ProxyRequest&, AnswerSink&) {
    co_return fail(kProxyNotWired);
}

boost::asio::awaitable<Status> ProxyService::forward_models(const ProxyRequest&, AnswerSink&) {
    co_return fail(kProxyNotWired);
}

Json ProxyService::client_error(std::uint16_t status, std::string_view, std::string_view body) {
    std::string text = text::trimmed(text::lossy_utf8(body));
    if (text.empty()) text = fmt::format("上游返回 HTTP {}", status);
    return Json{{"error", Json{{"message", std::move(text)}}}};
}

std::optional<Json> ProxyService::context_window_error(const Json&, std::string_view, const ProxyRequest&) {
    return std::nullopt;
}

std::optional<std::string> ProxyService::context_overflow_event(const Json&) { return std::nullopt; }

std::unique_ptr<StreamConverter> ProxyService::stream_converter(const Json&) {
    return std::make_unique<PassNothing>();
}

Result<Json> ProxyService::convert_answer(const Json&, const Json&) { return fail(kProxyNotWired); }

}  // namespace vv::helper
