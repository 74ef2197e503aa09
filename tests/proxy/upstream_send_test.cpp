#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "http/awaitable.h"
#include "proxy/upstream_send.h"
#include "proxy/co_run.h"
#include "proxy/fake_relay.h"

namespace vv::proxy {
namespace {

using testing::Conn;
using testing::FakeRelay;
using testing::run_co;
using testing::SeenRequest;
namespace asio = boost::asio;

http::Client client() {
    http::ClientConfig config;
    config.user_agent = "vv-test";
    auto c = http::Client::build(config);
    EXPECT_TRUE(c);
    return *c;
}

using SendResult = std::expected<UpstreamResponse, SendFailure>;

SendResult send(const http::Client& c, http::Request r, std::chrono::milliseconds timeout) {
    return run_co(protocol_proxy_send_upstream(c, std::move(r), timeout));
}

std::string read_body(UpstreamResponse& r) {
    return run_co([&]() -> asio::awaitable<std::string> {
        auto body = co_await http::async_body(r.exchange, 1 << 20);
        co_return body ? *body : std::string("<failed>");
    }());
}

TEST(UpstreamSend, HeadersAndBody) {
    FakeRelay relay([](Conn& c, const SeenRequest&) { c.answer(201, "text/event-stream", "data: 1\n\n"); });
    Json body = Json::parse(R"({"model":"m","stream":true,"input":"é"})");
    auto r = send(client(), upstream_request_headers(relay.base_url("/v1/responses"), "sk-relay", true, body),
                  std::chrono::seconds(5));
    ASSERT_TRUE(r) << r.error().error.chain_text();
    EXPECT_EQ(r->head.status, 201);
    EXPECT_EQ(upstream_content_type(r->head), "text/event-stream");
    EXPECT_EQ(read_body(*r), "data: 1\n\n");
    auto seen = relay.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/responses");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-relay");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("accept"), "text/event-stream");
    EXPECT_EQ(seen[0].header("cache-control"), "no-cache");
    EXPECT_EQ(seen[0].body, body.dump());

    // Not streamed: no Accept, no Cache-Control; an empty key still says "Bearer ".
    auto plain = upstream_request_headers("http://x/", "", false, Json::object());
    EXPECT_EQ(plain.find_header_for_tests("Authorization")->value, "Bearer ");
    EXPECT_TRUE(plain.find_header_for_tests("Authorization")->sensitive);
    EXPECT_EQ(plain.find_header_for_tests("Accept"), nullptr);
    EXPECT_EQ(plain.find_header_for_tests("Cache-Control"), nullptr);
}

TEST(UpstreamSend, HeadTimeoutAndRefusedConnection) {
    FakeRelay slow([](Conn& c, const SeenRequest&) {
        c.sleep_ms(1500);
        c.answer(200, "application/json", "{}");
    });
    auto r = send(client(), upstream_request_headers(slow.base_url("/v1/responses"), "k", false, Json::object()),
                  std::chrono::milliseconds(400));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.message(), "上游请求超过 1 秒未返回响应头");
    EXPECT_EQ(upstream_error_text(r.error()), "等待上游服务器响应超时，未收到服务器响应");

    int closed_port;
    {
        FakeRelay gone([](Conn&, const SeenRequest&) {});
        closed_port = gone.port();
    }
    auto refused = send(client(),
                        upstream_request_headers("http://127.0.0.1:" + std::to_string(closed_port) + "/v1/responses", "k",
                                                 false, Json::object()),
                        std::chrono::seconds(5));
    ASSERT_FALSE(refused);
    // The Chinese lead keeps the HTTP client's own words, which name the address.
    const std::string& message = refused.error().error.message();
    EXPECT_TRUE(message.starts_with("上游请求失败：")) << message;
    EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
    EXPECT_EQ(upstream_error_text(refused.error()), "无法连接上游服务器，未收到服务器响应");
}

// A peer that answers a TLS handshake with plain text: a TLS failure, said so.
TEST(UpstreamSend, TlsFailureIsNamed) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread peer([listener] {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        const char plain[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)::send(fd, plain, sizeof plain - 1, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char scratch[512];
        while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
        }
        ::close(fd);
    });
    auto r = send(client(),
                  upstream_request_headers("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/responses",
                                           "k", false, Json::object()),
                  std::chrono::seconds(10));
    peer.join();
    ::close(listener);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().tls) << r.error().error.message();
    EXPECT_EQ(upstream_error_text(r.error()), "与上游服务器的 TLS 握手或证书验证失败");
}

TEST(UpstreamSend, TimeoutDoesNotCutALongStream) {
    FakeRelay relay([](Conn& c, const SeenRequest&) {
        c.stream_head();
        for (int i = 0; i < 4; ++i) {
            c.sleep_ms(250);
            c.write("data: x\n\n");
        }
    });
    auto r = send(client(), upstream_request_headers(relay.base_url("/v1/responses"), "k", true, Json::object()),
                  std::chrono::milliseconds(400));
    ASSERT_TRUE(r);
    EXPECT_EQ(read_body(*r), "data: x\n\ndata: x\n\ndata: x\n\ndata: x\n\n");
}

}  // namespace
}  // namespace vv::proxy
