// The route table, the service endpoints and the Claude gate, over sockets.
#include "server_fixture.h"

#include "helper/records.h"
#include "helper/settings_view.h"
#include "testlib/settings_store.h"

namespace vv::helper::testing {
namespace {

using Routes = ServerFixture;

class FakeClaude final : public testlib::AbsentClaude {
public:
    Result<Json> targets_resolve() override { return Json::object(); }
    boost::asio::awaitable<Result<std::optional<Json>>> mcp_serve(const SharedBody& text, const Json&) override {
        if (text.view().find("notifications/") != std::string_view::npos) co_return std::optional<Json>{};
        co_return std::optional<Json>(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}});
    }
};

TEST_F(Routes, TableOfPathsAndMethods) {
    start();
    struct Case {
        std::string method, path;
        std::string status;
    } cases[] = {
        {"GET", "/backend/status", "HTTP/1.1 200 OK"},
        {"POST", "/backend/status", "HTTP/1.1 200 OK"},
        {"PUT", "/backend/status", "HTTP/1.1 404 Not Found"},
        {"GET", "/backend/status/", "HTTP/1.1 404 Not Found"},
        {"GET", "/Backend/status", "HTTP/1.1 404 Not Found"},
        {"GET", "/backend/status?x=1", "HTTP/1.1 200 OK"},
        {"GET", "/diagnostics/log", "HTTP/1.1 404 Not Found"},
        {"GET", "/session-repair/run", "HTTP/1.1 404 Not Found"},
        {"GET", "/session-repair/status", "HTTP/1.1 200 OK"},
        {"GET", "/channel-picker/options", "HTTP/1.1 404 Not Found"},
        {"GET", "/network-quality/snapshot", "HTTP/1.1 200 OK"},
        {"POST", "/v1/models", "HTTP/1.1 404 Not Found"},
        {"GET", "/v1/models", "HTTP/1.1 502 Bad Gateway"},
        {"POST", "/v1/responses", "HTTP/1.1 502 Bad Gateway"},
        {"POST", "/codex/v1/responses/compact", "HTTP/1.1 502 Bad Gateway"},
        {"POST", "/v1/chat/completions", "HTTP/1.1 502 Bad Gateway"},
        {"GET", "/v1/responses", "HTTP/1.1 404 Not Found"},
        {"OPTIONS", "/v1/responses", "HTTP/1.1 204 No Content"},
        {"OPTIONS", "/v1/models", "HTTP/1.1 204 No Content"},
    };
    for (auto& c : cases) {
        RawClient client(port_);
        client.send(c.method + " " + c.path + " HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 2\r\n\r\n{}");
        auto answer = client.read_all();
        EXPECT_EQ(status_line(answer), c.status) << c.method << " " << c.path;
        if (c.status == "HTTP/1.1 404 Not Found") {
            EXPECT_EQ(body_of(answer), R"({"status":"failed","message":"未知后端路径"})");
        }
    }
    // The proxy is absent here: the model routes answer its failure with a 502 and record it.
    auto failure = helper_failure_read(home_.data_dir() / "helper-last-error.json");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, testlib::kNoProxy);
    EXPECT_EQ(failure->path, "/v1/chat/completions");
    // The models preflight is a complete answer with a JSON type; the unknown path's is the canned one.
    auto models = RawClient(port_);
    models.send("OPTIONS /v1/models HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    auto m = models.read_all();
    EXPECT_NE(m.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(m.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(wait_events("helper.unknown_path", 9).size(), 9u);
}

TEST_F(Routes, BackendStatusDocument) {
    HelperContext ctx;
    ctx.services.status = std::make_shared<SettingsStatusSource>(testlib::relay_rules_store());
    start(std::move(ctx));
    auto answer = get("/backend/status");
    auto doc = Json::parse(body_of(answer));
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "version", "rendererRevision", "transport",
                                              "claudeGateway", "localService"}));
    EXPECT_EQ(doc["message"], "后端已连接");
    EXPECT_EQ(doc["version"], "2.1.19");
    // A fresh home has the default settings, whose relay goes through the helper.
    EXPECT_EQ(doc["localService"]["state"], "ready");
    EXPECT_EQ(doc["localService"]["port"], port_);
    EXPECT_EQ(doc["localService"]["listening"], true);
    // OPTIONS computes and logs the status but answers the preflight.
    RawClient pre(port_);
    pre.send("OPTIONS /backend/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(status_line(pre.read_all()), "HTTP/1.1 204 No Content");
    EXPECT_EQ(wait_events("helper.backend_status_ok", 2).size(), 2u);
}

TEST_F(Routes, DiagnosticsLogCleansWhatItLogs) {
    start();
    auto answer = post("/diagnostics/log", R"({"event":"composer open!","note":"a\nb\u0007c"})");
    EXPECT_EQ(body_of(answer), R"({"status":"ok","message":"日志已记录"})");
    auto logged = wait_events("renderer.composer_open_");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].find('\a'), std::string::npos);
    EXPECT_NE(logged[0].find("a\xEF\xBF\xBD" "b"), std::string::npos) << logged[0];
    post("/diagnostics/log", "not json");
    EXPECT_EQ(wait_events("renderer.event").size(), 1u);
    EXPECT_NE(events("renderer.event")[0].find("parse_error="), std::string::npos);
}

TEST_F(Routes, SessionRepairEndpoints) {
    HelperContext ctx;
    auto calls = std::make_shared<std::vector<std::string>>();
    ctx.session_repair = std::make_shared<const SessionRepairHook>(
        [calls](const std::string& path, const Json& body) -> Result<Json> {
            calls->push_back(path);
            if (body.value("mode", "") == "recent") return fail("invalid repair mode");
            return Json{{"status", "started"}, {"jobId", "j1"}};
        });
    auto status_homes = std::make_shared<std::vector<std::filesystem::path>>();
    ctx.services.session_repair_status = [status_homes](const std::filesystem::path& home) {
        status_homes->push_back(home);
        return Json{{"state", "done"}, {"jobId", "j1"}};
    };
    auto codex = home_.path() / "codex";
    testlib::ScopedEnv codex_home("CODEX_HOME", codex.string());
    std::filesystem::create_directories(codex);
    start(std::move(ctx));

    EXPECT_EQ(body_of(post("/session-repair/run", R"({"mode":"all"})")), R"({"status":"started","jobId":"j1"})");
    EXPECT_EQ(body_of(post("/session-repair/run", R"({"mode":"recent"})")),
              R"({"status":"failed","message":"invalid repair mode"})");
    auto from_page = post("/session-repair/run", "{}", "Origin: app://-\r\n");
    EXPECT_EQ(body_of(from_page), R"({"status":"failed","message":"session repair requires a local request"})");
    EXPECT_EQ(status_line(post("/session-repair/inspect", "")), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(*calls, (std::vector<std::string>{"/session-repair/run", "/session-repair/run"}));

    // The status is the repair's own reader's answer for the Codex home the
    // repair works on (the file is never served as it lies).
    EXPECT_EQ(body_of(get("/session-repair/status")), R"({"state":"done","jobId":"j1"})");
    EXPECT_EQ(*status_homes, std::vector<std::filesystem::path>{codex});
    EXPECT_EQ(wait_events("helper.session_repair", 4).size(), 4u);
}

TEST_F(Routes, SessionRepairStatusWithoutAReaderIsIdle) {
    start();
    testlib::write_text(home_.path() / ".codex" / "tmp" / "session-repair-status.json", R"({"state":"bogus"})");
    EXPECT_EQ(body_of(get("/session-repair/status")), R"({"state":"idle"})");
}

TEST_F(Routes, SessionRepairWithoutIntegration) {
    start();
    EXPECT_EQ(body_of(post("/session-repair/run", "not json")),
              R"({"status":"failed","message":"session repair integration unavailable"})");
    // The channel picker refuses pages, and passes on its service's failure.
    EXPECT_EQ(body_of(post("/channel-picker/options", "{}", "Origin: app://-\r\n")),
              R"({"status":"failed","message":"channel picker requires a local request"})");
    EXPECT_EQ(Json::parse(body_of(post("/channel-picker/stats", "{}"))),
              (Json{{"status", "failed"}, {"message", testlib::kNoChannelPicker}}));
    // A body that is no JSON is refused with an answer, not a dropped connection.
    for (const char* path : {"/channel-picker/options", "/channel-picker/stats"}) {
        auto refused = post(path, "");
        EXPECT_EQ(status_line(refused), "HTTP/1.1 400 Bad Request") << path;
        EXPECT_EQ(body_of(refused), R"({"status":"failed","message":"请求体不是有效的 JSON"})") << path;
    }
    EXPECT_EQ(body_of(post("/channel-picker/options", "{not json")),
              R"({"status":"failed","message":"请求体不是有效的 JSON"})");
}

TEST_F(Routes, ClaudeGateAndMcp) {
    HelperContext ctx;
    ctx.services.claude = std::make_shared<FakeClaude>();
    start(std::move(ctx));
    auto mcp = [&](const std::string& host_value, const std::string& extra = "", const std::string& method = "POST",
                   const std::string& target = "/claude/mcp") {
        RawClient client(port_);
        std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
        client.send(method + " " + target + " HTTP/1.1\r\nHost: " + host_value + "\r\n" + extra +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return client.read_all();
    };
    auto port = std::to_string(port_);
    auto ok = mcp("localhost:" + port);
    EXPECT_EQ(status_line(ok), "HTTP/1.1 200 OK");
    EXPECT_NE(ok.find("Content-Type: application/json\r\nCache-Control: no-store\r\n"), std::string::npos);
    EXPECT_EQ(mcp("LOCALHOST:" + port), kForbiddenAnswer);
    EXPECT_EQ(mcp("localhost:1"), kForbiddenAnswer);
    EXPECT_EQ(mcp("127.0.0.1:" + port, "Origin: app://-\r\n"), kForbiddenAnswer);
    EXPECT_EQ(mcp("127.0.0.1:" + port, "", "GET"), kMethodNotAllowedAnswer);
    EXPECT_EQ(mcp("127.0.0.1:" + port, "", "POST", "/claude/mcp?x=1"), kMethodNotAllowedAnswer);
    EXPECT_EQ(mcp("127.0.0.1:" + port, "", "OPTIONS", "/v1/messages"), kMethodNotAllowedAnswer);
    // A Messages route that fails before writing: the fixed 502.
    auto messages = mcp("127.0.0.1:" + port, "", "POST", "/v1/messages?beta=true");
    EXPECT_EQ(status_line(messages), "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(body_of(messages), std::string(kMessagesFailureBody));
    RawClient note(port_);
    std::string body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    note.send("POST /claude/mcp HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(head_of(note.read_all()), "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\n"
                                        "Cache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(events("helper.request").empty()) << "Claude paths are not logged as helper.request";
}

// While the Claude configuration cannot be read, every Claude route still
// answers in its own failure form, and a wrong method gets the canned 405.
TEST_F(Routes, ClaudeRoutesAnswerWhileTheirConfigurationFails) {
    class Broken final : public testlib::AbsentClaude {
    public:
        Result<Json> targets_resolve() override { return fail("Claude 配置读取失败"); }
    };
    HelperContext ctx;
    ctx.services.claude = std::make_shared<Broken>();
    start(std::move(ctx));
    auto ask = [&](const std::string& method, const std::string& target, const std::string& body = "{}") {
        RawClient client(port_);
        client.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return client.read_all();
    };
    EXPECT_EQ(ask("GET", "/v1/messages"), kMethodNotAllowedAnswer);
    auto connection = ask("GET", "/claude/connection", "");
    EXPECT_EQ(status_line(connection), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(connection), R"({"status":"unavailable","connected":false})");
    auto messages = ask("POST", "/v1/messages");
    EXPECT_EQ(status_line(messages), "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(body_of(messages), std::string(kMessagesFailureBody));
    auto mcp = ask("POST", "/claude/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(status_line(mcp), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(mcp), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request rejected"}})");
}

// A Messages route that fails before writing: a refusal only the user can
// mend is the client's error in the Messages error shape, so Claude shows it
// at once; any other failure (the relay's, the transport's) is the fixed 502
// that clients retry.
TEST_F(Routes, ClaudeMessagesFailuresByWhoCanMendThem) {
    class Failing final : public testlib::AbsentClaude {
    public:
        Result<Json> targets_resolve() override { return Json::object(); }
        boost::asio::awaitable<Status> native_route(ClaudeWriter&, SharedBody& body, const Json&) override {
            if (body.view().find("refused") != std::string_view::npos) co_return refuse("未登录，请先登录后再试");
            co_return fail("上游连接超时");
        }
    };
    HelperContext ctx;
    ctx.services.claude = std::make_shared<Failing>();
    start(std::move(ctx));
    struct Case {
        std::string body;
        std::string status;
        std::string answer;
    } cases[] = {
        {R"({"model":"refused"})", "HTTP/1.1 400 Bad Request",
         R"({"type":"error","error":{"type":"invalid_request_error","message":"未登录，请先登录后再试"}})"},
        {R"({"model":"transient"})", "HTTP/1.1 502 Bad Gateway", std::string(kMessagesFailureBody)},
    };
    for (const auto& c : cases) {
        RawClient client(port_);
        client.send("POST /v1/messages?beta=true HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
        auto answer = client.read_all();
        EXPECT_EQ(status_line(answer), c.status) << c.body;
        EXPECT_EQ(Json::parse(body_of(answer)), Json::parse(c.answer)) << c.body;
    }
}

}  // namespace
}  // namespace vv::helper::testing
