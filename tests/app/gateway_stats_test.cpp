// The gateway session statistics of one composer session as the page asks for
// them ("/composer-gateway-stats"), through the program's own ports, router
// and upstream transport; only the vendor gateway is played, by a loopback
// server the vendor's relay points at.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "app/bridge_hooks.h"
#include "app/ports.h"
#include "app/router.h"
#include "app/state.h"
#include "async/runtime.h"
#include "bridge/router.h"
#include "common/json_reader.h"
#include "proxy/fake_relay.h"
#include "testlib/fixtures.h"

namespace vv::app {
namespace {

using proxy::testing::Conn;
using proxy::testing::FakeRelay;
using proxy::testing::SeenRequest;

// What the gateway answers next; `during` runs while the request is held.
struct GatewayScript {
    std::mutex m;
    int status = 200;
    std::string body = "{}";
    bool drop = false;
    std::function<void()> during;
};

class GatewayStats : public ::testing::Test {
protected:
    void SetUp() override {
        settings(vendor_settings("sk-vendor-key-1"));
        state_.emplace(launcher_state_new(ports_, std::nullopt));
    }

    Json vendor_settings(const std::string& key) const {
        Json vendor{{"id", "vandrel"},
                    {"name", "Vandrel API"},
                    {"upstreamBaseUrl", gateway_.base_url("/v1")},
                    {"authContents", Json{{"OPENAI_API_KEY", key}}.dump()}};
        Json other{{"id", "other"}, {"name", "Other"}, {"upstreamBaseUrl", "https://relay.example/v1"}};
        return Json{{"vandrelOnboardingCompleted", true},
                    {"relayProfiles", Json::array({vendor, other})},
                    {"activeRelayId", "vandrel"},
                    {"relayProfilesEnabled", true},
                    {"activeSelection", {{"kind", "relay"}, {"profileId", "vandrel"}}}};
    }
    void settings(const Json& doc) {
        std::filesystem::create_directories(home_.data_dir());
        testlib::write_text(home_.data_dir() / "settings.json", doc.dump(2));
    }
    void answer(int status, std::string body) {
        std::lock_guard lock(script_->m);
        script_->status = status;
        script_->body = std::move(body);
        script_->drop = false;
    }
    Json ask(Json payload) {
        auto router = app_bridge_router(9333, state_->bridge_hooks, state_->thread_hooks, "/apps/A");
        auto r = rt_.block_on_for_tests(bridge::bridge_request_handler(router)("/composer-gateway-stats", std::move(payload)));
        EXPECT_TRUE(r);
        return r ? *r : Json();
    }

    testlib::ScopedHome home_;
    std::shared_ptr<GatewayScript> script_ = std::make_shared<GatewayScript>();
    FakeRelay gateway_{[script = script_](Conn& conn, const SeenRequest&) {
        std::function<void()> during;
        int status;
        std::string body;
        bool drop;
        {
            std::lock_guard lock(script->m);
            during = script->during;
            status = script->status;
            body = script->body;
            drop = script->drop;
        }
        if (during) during();
        if (drop) {
            conn.reset();
            return;
        }
        conn.answer(status, "application/json", body);
    }};
    Ports ports_ = app_ports();
    std::optional<LauncherState> state_;
    async::Runtime rt_{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
};

TEST_F(GatewayStats, TheGatewaysAnswerIsCheckedAndPassedOn) {
    const std::string failed_id = R"({"status":"failed","session_id":" local:abc ","message":)";
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"not there", 404, "nope", failed_id + R"("网关会话统计暂不可用或尚未支持"})"},
        {"server error", 502, "", failed_id + R"("网关会话统计暂不可用或尚未支持"})"},
        {"code 1", 200, R"({"code":1,"data":{"session_id":"abc"}})", failed_id + R"("网关会话统计响应无效"})"},
        {"code as text", 200, R"({"code":"0","data":{"session_id":"abc"}})", failed_id + R"("网关会话统计响应无效"})"},
        {"code as float", 200, R"({"code":0.0,"data":{"session_id":"abc"}})", failed_id + R"("网关会话统计响应无效"})"},
        {"no code", 200, R"({"data":{"session_id":"abc"}})", failed_id + R"("网关会话统计响应无效"})"},
        {"another session", 200, R"({"code":0,"data":{"session_id":"abd"}})", failed_id + R"("网关会话统计响应无效"})"},
        {"data not an object", 200, R"({"code":0,"data":[]})", failed_id + R"("网关会话统计响应无效"})"},
        // What failed, in Chinese, and the parser's cause.
        {"not JSON", 200, "<html>",
         failed_id + Json("网关会话统计响应不是有效 JSON：" + json::parse("<html>").error().message()).dump() + "}"},
        {"status appended", 200, R"({"code":0,"data":{"session_id":"abc","tokens":12}})",
         R"({"session_id":"abc","tokens":12,"status":"ok"})"},
        {"status kept in place", 200, R"({"code":0,"data":{"status":"busy","session_id":"abc","tokens":3}})",
         R"({"status":"ok","session_id":"abc","tokens":3})"},
    };
    for (const auto& c : cases) {
        answer(c.status, c.body);
        EXPECT_EQ(ask(Json{{"session_id", " local:abc "}}).dump(), c.expected) << c.what;
    }
    auto seen = gateway_.requests();
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen.front().method, "GET");
    EXPECT_EQ(seen.front().target, "/v1/session-stats?session_id=abc");
    EXPECT_EQ(seen.front().header("user-agent"), "VerorirOveruz/SessionStats");
    EXPECT_EQ(seen.front().header("authorization"), "Bearer sk-vendor-key-1");
}

// A gateway that drops the connection: the transport's failure is the answer.
TEST_F(GatewayStats, AFailedExchangeIsReportedNotPassedOn) {
    {
        std::lock_guard lock(script_->m);
        script_->drop = true;
    }
    Json failed = ask(Json{{"session_id", "abc"}});
    EXPECT_EQ(failed["status"], "failed");
    // What failed in Chinese, then the transport's own cause.
    const std::string message = failed["message"].get<std::string>();
    const std::string lead = "网关会话统计请求失败：";
    EXPECT_TRUE(message.starts_with(lead) && message.size() > lead.size()) << message;
    EXPECT_EQ(gateway_.request_count(), 1u);
}

TEST_F(GatewayStats, NoRequestWithoutASessionOrTheVendorsRelay) {
    EXPECT_EQ(ask(Json{{"session_id", "local:"}})["message"], "缺少会话标识");
    EXPECT_EQ(ask(Json::object())["message"], "缺少会话标识");
    Json doc = vendor_settings("sk-vendor-key-1");
    doc["activeRelayId"] = "other";
    doc["activeSelection"]["profileId"] = "other";
    settings(doc);
    EXPECT_EQ(ask(Json{{"session_id", "abc"}})["message"], "当前供应商不是 Vandrel");
    EXPECT_EQ(gateway_.request_count(), 0u);
}

// The key changes while the gateway answers: the answer belongs to the old
// scope and is not passed on.
TEST_F(GatewayStats, AScopeThatChangedDuringTheRequestDropsTheAnswer) {
    answer(200, R"({"code":0,"data":{"session_id":"abc"}})");
    {
        std::lock_guard lock(script_->m);
        script_->during = [this] { settings(vendor_settings("sk-vendor-key-2")); };
    }
    EXPECT_EQ(ask(Json{{"session_id", "abc"}})["message"], "会话统计作用域已变化");
}

}  // namespace
}  // namespace vv::app
