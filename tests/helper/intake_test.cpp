// Raw-socket tests of the intake: limits, framing, the exact rejection
// answers and what they leave behind; gates; the read time limit.
#include "server_fixture.h"

#include "helper/records.h"

namespace vv::helper::testing {
namespace {

using Intake = ServerFixture;

// A head of exactly `total` bytes (blank line included) for GET /backend/status.
std::string head_of_size(const std::string& host, std::size_t total) {
    std::string start = "GET /backend/status HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'a') + end;
}

constexpr const char* kBadHeaderText = "本地代理收到格式错误的请求头：字段名与冒号之间不能有空白，也不能折行。";
constexpr const char* kBadRequestLineText = "本地代理收到格式错误的请求行：须为“方法 空格 路径 空格 HTTP/1.1”。";
constexpr const char* kBadValueText = "本地代理收到格式错误的请求头：字段值不能含控制字符。";
constexpr const char* kBadLineBreakText = "本地代理收到格式错误的请求头：每行须以 CRLF 结束，不能有单独的 CR 或 LF。";

TEST_F(Intake, RejectionTable) {
    start();
    // A failure of the helper's own work, recorded before the refused requests.
    const auto failure_file = home_.data_dir() / "helper-last-error.json";
    helper_failure_persist(FailureFile{failure_file, std::nullopt}, helper_failure_with_kind(HelperFailureKind::UpstreamError, "上游失败",
                                                                       "POST", "/v1/responses", "502 Bad Gateway"));
    const auto recorded = testlib::read_text(failure_file);
    struct Case {
        const char* name;
        std::string request;
        const char* status;
        const char* code;
        const char* message;
    } cases[] = {
        {"head one byte over", head_of_size(host(), 65537), "HTTP/1.1 431 Request Header Fields Too Large",
         "request_headers_too_large", "本地代理请求头超过 64 KiB 上限。"},
        {"no blank line in 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(65536, 'b'),
         "HTTP/1.1 431 Request Header Fields Too Large", "request_headers_too_large", "本地代理请求头超过 64 KiB 上限。"},
        {"body above 256 MiB", "POST /v1/responses HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 268435457\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", "request_too_large",
         "本地代理请求体超过 256 MiB 上限。请减少图片，或将文字摘要带到新会话继续。"},
        {"diagnostics body above its cap",
         "POST /diagnostics/log HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 65537\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", "request_too_large", "本地代理请求体超过此路径的 64 KiB 上限。"},
        {"MCP body above its cap", "POST /claude/mcp HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 65537\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", "request_too_large", "本地代理请求体超过此路径的 64 KiB 上限。"},
        {"repeated length", "POST /v1/responses HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
         "HTTP/1.1 400 Bad Request", "invalid_request", "本地代理收到无效或重复的 Content-Length。"},
        {"signed length", "POST /x HTTP/1.1\r\nContent-Length: +1\r\n\r\nx", "HTTP/1.1 400 Bad Request",
         "invalid_request", "本地代理收到无效或重复的 Content-Length。"},
        {"chunked", "POST /v1/responses HTTP/1.1\r\nTRANSFER-ENCODING: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "invalid_request", "本地代理需要 Content-Length，不支持 Transfer-Encoding。"},
        // A proxy in front could read these lines otherwise than the helper does.
        {"space before the colon", "POST /v1/responses HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length : 5\r\n\r\nhello",
         "HTTP/1.1 400 Bad Request", "invalid_request", kBadHeaderText},
        {"tab before the colon", "GET /backend/status HTTP/1.1\r\nHost\t: " + host() + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "invalid_request", kBadHeaderText},
        {"folded line", "GET /backend/status HTTP/1.1\r\nHost: " + host() + "\r\nX-A: one\r\n two\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "invalid_request", kBadHeaderText},
        {"folded with a tab", "GET /backend/status HTTP/1.1\r\nX-A: one\r\n\tHost: " + host() + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "invalid_request", kBadHeaderText},
        {"white space before the first field", "GET /backend/status HTTP/1.1\r\n Host: " + host() + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "invalid_request", kBadHeaderText},
        // Answered at once, not after the head's time limit.
        {"lines ended by LF alone", "GET /backend/status HTTP/1.1\nHost: " + host() + "\n\n",
         "HTTP/1.1 400 Bad Request", "invalid_request", kBadLineBreakText},
        {"head ended by LF alone", "GET /backend/status HTTP/1.1\r\nHost: " + host() + "\r\n\n",
         "HTTP/1.1 400 Bad Request", "invalid_request", kBadLineBreakText},
        {"CR alone inside a value", "GET /backend/status HTTP/1.1\r\nHost: " + host() + "\r\nX-A: one\rHost: evil\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "invalid_request", kBadLineBreakText},
        // The request line as HTTP/1.1 writes it, or 400 before the connection closes.
        {"tab between request-line words", "GET\t/backend/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "invalid_request", kBadRequestLineText},
        {"ideographic space between words", "GET\xE3\x80\x80/backend/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "invalid_request", kBadRequestLineText},
        {"no version", "GET /backend/status\r\nHost: " + host() + "\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "invalid_request", kBadRequestLineText},
        {"two empty lines before the request line", "\r\n\r\nGET /backend/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "invalid_request", kBadRequestLineText},
        {"NUL in a value", std::string("GET /backend/status HTTP/1.1\r\nHost: ") + host() + "\r\nX-A: a" + '\0' + "b\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "invalid_request", kBadValueText},
        {"DEL in a value", "GET /backend/status HTTP/1.1\r\nHost: " + host() + "\r\nX-A: a\x7F\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "invalid_request", kBadValueText},
    };
    for (auto& c : cases) {
        RawClient client(port_);
        client.send(c.request);
        auto answer = client.read_all();
        EXPECT_EQ(status_line(answer), c.status) << c.name;
        auto body = Json::parse(body_of(answer), nullptr, false);
        ASSERT_TRUE(body.is_object()) << c.name << ": " << answer;
        EXPECT_EQ(body["error"]["code"], c.code) << c.name;
        EXPECT_EQ(body["error"]["message"], c.message) << c.name;
        EXPECT_EQ(body["error"]["type"], "invalid_request_error") << c.name;
        EXPECT_NE(answer.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
        EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos) << "no wildcard origin";
    }
    auto rejected = events("helper.request_rejected");
    ASSERT_EQ(rejected.size(), std::size(cases));
    EXPECT_NE(rejected[2].find("actual_body_bytes=268435457"), std::string::npos) << rejected[2];
    // A refused request is the asking program's fault, not the helper's: it is
    // logged above and leaves the last-error record the app shows alone.
    EXPECT_EQ(testlib::read_text(failure_file), recorded);
}

TEST_F(Intake, HeadBoundaryAndShortBodies) {
    start();
    {
        RawClient client(port_);
        client.send(head_of_size(host(), 65536));
        EXPECT_EQ(status_line(client.read_all()), "HTTP/1.1 200 OK");
    }
    {
        // 65,535 bytes without a blank line keep the connection waiting; the
        // client then closes half way: the request is incomplete.
        RawClient client(port_);
        client.send("GET / HTTP/1.1\r\nX: " + std::string(65535 - 19, 'c'));
        EXPECT_EQ(client.read_all(300ms), "");
        client.close_write();
        auto answer = client.read_all();
        EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
        EXPECT_NE(answer.find("本地代理收到的 HTTP 请求不完整。"), std::string::npos);
    }
    {
        RawClient client(port_);
        client.send("POST /diagnostics/log HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 10\r\n\r\nabcd");
        client.close_write();
        EXPECT_EQ(status_line(client.read_all()), "HTTP/1.1 400 Bad Request");
    }
    {
        // Closed before any byte: no answer, no event.
        RawClient client(port_);
        client.close_write();
        EXPECT_EQ(client.read_all(), "");
        EXPECT_TRUE(client.closed());
    }
    {
        // A single word is no request line: told so before the close.
        RawClient client(port_);
        client.send("HELLO\r\n\r\n");
        EXPECT_EQ(status_line(client.read_all()), "HTTP/1.1 400 Bad Request");
    }
    {
        // A second request in the same write is never read as one.
        RawClient client(port_);
        client.send("GET /network-quality/snapshot HTTP/1.1\r\nHost: " + host() +
                    "\r\n\r\nGET /backend/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        auto answer = client.read_all();
        EXPECT_EQ(body_of(answer), R"({"routes":[]})");
    }
    EXPECT_EQ(events("helper.request").size(), 2u);
}

TEST_F(Intake, OneEmptyLineBeforeTheRequestLineIsIgnored) {
    start();
    for (std::string before : {"\r\n", ""}) {
        RawClient client(port_);
        client.send(before + "GET /backend/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        EXPECT_EQ(status_line(client.read_all()), "HTTP/1.1 200 OK") << before.size();
    }
    // Sent apart from the request line, it is still the one empty line.
    RawClient client(port_);
    client.send("\r");
    client.send("\nGET /backend/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(status_line(client.read_all()), "HTTP/1.1 200 OK");
}

TEST_F(Intake, GatesOnHostAndOrigin) {
    start();
    auto ask = [&](const std::string& headers, const std::string& method = "GET") {
        RawClient client(port_);
        client.send(method + " /backend/status HTTP/1.1\r\n" + headers + "\r\n");
        return client.read_all();
    };
    for (std::string host_line : {"", "Host: evil.example\r\n", "Host: 127.0.0.1.evil.example:80\r\n",
                                  "Host: 10.0.0.1\r\n", "Host: [::2]:1\r\n"})
        EXPECT_EQ(ask(host_line), kForbiddenAnswer) << host_line;
    for (std::string host_line : std::vector<std::string>{"Host: localhost\r\n", "Host: LOCALHOST:" + std::to_string(port_) + "\r\n",
                                  "Host: 127.0.0.1\r\n", "Host: [::1]:9\r\n"})
        EXPECT_EQ(status_line(ask(host_line)), "HTTP/1.1 200 OK") << host_line;

    auto with_host = "Host: " + host() + "\r\n";
    EXPECT_EQ(ask(with_host + "Origin: https://evil.example\r\n"), kForbiddenAnswer);
    EXPECT_EQ(ask(with_host + "Origin: null\r\n"), kForbiddenAnswer);
    EXPECT_EQ(ask(with_host + "Origin: http://127.0.0.1:1\r\n"), kForbiddenAnswer);

    auto own = "http://127.0.0.1:" + std::to_string(port_);
    auto preflight = ask(with_host + "Origin: " + own + "\r\nAccess-Control-Request-Method: POST\r\n", "OPTIONS");
    EXPECT_EQ(preflight, "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: " + own +
                             "\r\nVary: Origin\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                             "Access-Control-Allow-Headers: Content-Type, Authorization\r\nContent-Length: 0\r\n"
                             "Connection: close\r\n\r\n");
    auto app = ask(with_host + "Origin: app://-\r\n");
    EXPECT_EQ(status_line(app), "HTTP/1.1 200 OK");
    EXPECT_NE(app.find("Access-Control-Allow-Origin: app://-\r\n"), std::string::npos);
    EXPECT_EQ(wait_events("helper.request_forbidden").size(), 8u);
}

TEST_F(Intake, CrossSiteRequestsFromPagesAreRefused) {
    start();
    auto ask = [&](const std::string& path, const std::string& headers) {
        RawClient client(port_);
        client.send("GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + headers + "\r\n");
        return client.read_all();
    };
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
    const struct {
        const char* path;
        std::string headers;
        bool served;
    } cases[] = {
        // A foreign page's <img> or no-cors fetch: no Origin, but its browser says so.
        {"/v1/models", "Sec-Fetch-Site: cross-site\r\n", false},
        {"/v1/models", "sec-fetch-site: Same-Site\r\n", false},
        {"/network-quality/snapshot", "Sec-Fetch-Site: cross-site\r\n", false},
        // The Codex app's page and this helper's own pages keep working.
        {"/network-quality/snapshot", "Sec-Fetch-Site: cross-site\r\nOrigin: app://-\r\n", true},
        {"/network-quality/snapshot", "Sec-Fetch-Site: same-site\r\n" + own, true},
        {"/network-quality/snapshot", "Sec-Fetch-Site: same-origin\r\n", true},
        {"/network-quality/snapshot", "Sec-Fetch-Site: none\r\n", true},
        // Programs send no such header.
        {"/network-quality/snapshot", "", true},
    };
    std::size_t refused = 0;
    for (const auto& c : cases) {
        auto answer = ask(c.path, c.headers);
        if (c.served) {
            EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << c.path << " " << c.headers;
        } else {
            EXPECT_EQ(answer, kForbiddenAnswer) << c.path << " " << c.headers;
            ++refused;
        }
    }
    auto forbidden = wait_events("helper.request_forbidden", refused);
    ASSERT_EQ(forbidden.size(), refused);
    EXPECT_NE(forbidden[0].find("reason=cross-site"), std::string::npos) << forbidden[0];
    // The refused requests were never routed: nothing went upstream.
    const std::size_t served = std::size(cases) - refused;
    EXPECT_EQ(wait_events("helper.request", served).size(), served);
}

TEST_F(Intake, AClientThatExpectsContinueIsToldToSend) {
    start();
    RawClient client(port_);
    const std::string body = R"({"event":"x"})";
    ASSERT_TRUE(client.send("POST /diagnostics/log HTTP/1.1\r\nHost: " + host() +
                            "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    // The interim answer comes before any body byte is sent (curl waits a
    // second for it before sending anyway).
    std::string interim;
    while (interim.find("\r\n\r\n") == std::string::npos) {
        auto more = client.read_all(100ms);
        if (more.empty() && client.closed()) break;
        interim += more;
    }
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send(body));
    EXPECT_EQ(status_line(client.read_all()), "HTTP/1.1 200 OK");
}

TEST_F(Intake, ReadTimeLimits) {
    ServerLimits limits;
    limits.head_timeout = 300ms;
    limits.body_idle_timeout = 300ms;
    start({}, limits);
    // A client that trickles a head is cut off with a clear answer.
    RawClient slow(port_);
    slow.send("GET /backend/status HTTP/1.1\r\nHost: ");
    auto answer = slow.read_all(2000ms);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 408 Request Timeout");
    EXPECT_NE(answer.find("本地代理读取请求超时。"), std::string::npos);
    // A body that stops coming as well.
    RawClient stalled(port_);
    stalled.send("POST /diagnostics/log HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 5\r\n\r\nab");
    EXPECT_EQ(status_line(stalled.read_all(2000ms)), "HTTP/1.1 408 Request Timeout");
    // One that sends nothing is closed without an answer.
    RawClient silent(port_);
    EXPECT_EQ(silent.read_all(2000ms), "");
    EXPECT_TRUE(silent.closed());
}

}  // namespace
}  // namespace vv::helper::testing
