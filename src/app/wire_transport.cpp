#include "app/wire_transport.h"

#include "common/text.h"
#include "http/awaitable.h"
#include "http/client.h"
#include "service/api_transport.h"

namespace vv::app {

namespace {

// An answer read whole must stay small: the bridge's statistics documents are
// a few KiB; anything near this bound is not one of them.
constexpr std::size_t kAnswerBodyLimit = 1 << 20;

bool is_credential_header(std::string_view name) { return text::iequals_ascii(name, "Authorization"); }

// The vendor's hosts go through the chosen API route's client, every other
// address through a direct one, as for every other request to the gateway.
class AppTransportPort : public TransportPort {
public:
    explicit AppTransportPort(std::shared_ptr<service::ApiClients> clients) : clients_(std::move(clients)) {}

    Task<Result<Answer>> get(std::string user_agent, std::string url,
                             std::vector<std::pair<std::string, std::string>> headers,
                             std::chrono::milliseconds timeout) override {
        auto client = clients_->client_for_url(user_agent, url);
        if (!client) co_return std::unexpected(client.error());
        http::Request request("GET", std::move(url));
        for (auto& [name, value] : headers) {
            const bool sensitive = is_credential_header(name);
            request.add_header(std::move(name), std::move(value), sensitive);
        }
        request.timeout = timeout;
        auto exchange = client->send(std::move(request));
        auto head = co_await http::async_head(exchange);
        if (!head) co_return std::unexpected(std::move(head.error().error));
        auto body = co_await http::async_body(exchange, kAnswerBodyLimit);
        if (!body) co_return std::unexpected(std::move(body.error().error));
        co_return Answer{head->status, std::move(*body)};
    }

private:
    std::shared_ptr<service::ApiClients> clients_;
};

}  // namespace

std::shared_ptr<TransportPort> make_transport_port(std::shared_ptr<service::ApiClients> clients) {
    return std::make_shared<AppTransportPort>(std::move(clients));
}

}  // namespace vv::app
