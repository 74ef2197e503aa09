// The gateway session statistics of one composer session as the page asks for
// them ("/composer-gateway-stats"), through install_ports() and the
// application's router; only the vendor gateway at the end of the upstream
// transport is scripted.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "app/bridge_hooks.h"
#include "app/ports.h"
#include "app/router.h"
#include "app/state.h"
#include "async/runtime.h"
#include "testlib/fixtures.h"

namespace vv::app {
namespace {

class ScriptedGateway : public TransportPort {
public:
    struct Seen {
        std::string user_agent, url, authorization;
        std::chrono::milliseconds timeout{0};
    };
    std::mutex m;
    std::vector<Seen> seen;
    Result<Answer> answer = Answer{200, "{}"};
    std::function<void()> during;

    Task<Result<Answer>> get(std::string user_agent, std::string url, std::vector<std::pair<std::string, std::string>> headers,
                             std::chrono::milliseconds timeout) override {
        Seen s{std::move(user_agent), std::move(url), "", timeout};
        for (auto& [name, value] : headers)
            if (name == "Authorization") s.authorization = value;
        {
            std::lock_guard lock(m);
            seen.push_back(std::move(s));
        }
        if (during) during();
        co_return answer;
    }
};

class GatewayStats : public ::testing::Test {
protected:
    void SetUp() override {
        settings(vendor_settings("sk-vendor-key-1"));
        saved_ = ports();
        install_ports();
        Ports p = ports();
        p.transport = gateway_;
        set_ports(p);
        state_ = launcher_state_new(std::nullopt);
    }
    void TearDown() override { set_ports(saved_); }

    static Json vendor_settings(const std::string& key) {
        Json vendor{{"id", "vandrel"},
                    {"name", "Vandrel API"},
                    {"upstreamBaseUrl", "https://gateway.vandrel.ai/v1"},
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
    Json ask(Json payload) {
        auto router = app_bridge_router(9333, state_->bridge_hooks, state_->thread_hooks, "/apps/A");
        auto r = rt_.block_on(app_bridge_request_handler(router)("/composer-gateway-stats", std::move(payload)));
        EXPECT_TRUE(r);
        return r ? *r : Json();
    }

    testlib::ScopedHome home_;
    Ports saved_;
    std::shared_ptr<ScriptedGateway> gateway_ = std::make_shared<ScriptedGateway>();
    std::optional<LauncherState> state_;
    async::Runtime rt_{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
};

TEST_F(GatewayStats, TheGatewaysAnswerIsCheckedAndPassedOn) {
    using Answer = TransportPort::Answer;
    const std::string failed_id = R"({"status":"failed","session_id":" local:abc ","message":)";
    struct Case {
        const char* what;
        Result<Answer> answer;
        std::string expected;
    };
    const Case cases[] = {
        {"not there", Answer{404, "nope"}, failed_id + R"("网关会话统计暂不可用或尚未支持"})"},
        {"server error", Answer{502, ""}, failed_id + R"("网关会话统计暂不可用或尚未支持"})"},
        {"code 1", Answer{200, R"({"code":1,"data":{"session_id":"abc"}})"}, failed_id + R"("网关会话统计响应无效"})"},
        {"code as text", Answer{200, R"({"code":"0","data":{"session_id":"abc"}})"}, failed_id + R"("网关会话统计响应无效"})"},
        {"code as float", Answer{200, R"({"code":0.0,"data":{"session_id":"abc"}})"}, failed_id + R"("网关会话统计响应无效"})"},
        {"no code", Answer{200, R"({"data":{"session_id":"abc"}})"}, failed_id + R"("网关会话统计响应无效"})"},
        {"another session", Answer{200, R"({"code":0,"data":{"session_id":"abd"}})"}, failed_id + R"("网关会话统计响应无效"})"},
        {"data not an object", Answer{200, R"({"code":0,"data":[]})"}, failed_id + R"("网关会话统计响应无效"})"},
        {"not JSON", Answer{200, "<html>"}, failed_id + R"("invalid JSON in gateway session statistics"})"},
        {"transport failure", std::unexpected(Error("connection refused")), failed_id + R"("connection refused"})"},
        {"status appended", Answer{200, R"({"code":0,"data":{"session_id":"abc","tokens":12}})"},
         R"({"session_id":"abc","tokens":12,"status":"ok"})"},
        {"status kept in place", Answer{200, R"({"code":0,"data":{"status":"busy","session_id":"abc","tokens":3}})"},
         R"({"status":"ok","session_id":"abc","tokens":3})"},
    };
    for (const auto& c : cases) {
        gateway_->answer = c.answer;
        EXPECT_EQ(ask(Json{{"session_id", " local:abc "}}).dump(), c.expected) << c.what;
    }
    std::lock_guard lock(gateway_->m);
    ASSERT_EQ(gateway_->seen.size(), std::size(cases));
    const auto& first = gateway_->seen.front();
    EXPECT_EQ(first.url, "https://gateway.vandrel.ai/v1/session-stats?session_id=abc");
    EXPECT_EQ(first.user_agent, "VerorirOveruz/SessionStats");
    EXPECT_EQ(first.authorization, "Bearer sk-vendor-key-1");
    EXPECT_EQ(first.timeout, std::chrono::milliseconds(5000));
}

TEST_F(GatewayStats, NoRequestWithoutASessionOrTheVendorsRelay) {
    EXPECT_EQ(ask(Json{{"session_id", "local:"}})["message"], "缺少会话标识");
    EXPECT_EQ(ask(Json::object())["message"], "缺少会话标识");
    Json doc = vendor_settings("sk-vendor-key-1");
    doc["activeRelayId"] = "other";
    doc["activeSelection"]["profileId"] = "other";
    settings(doc);
    EXPECT_EQ(ask(Json{{"session_id", "abc"}})["message"], "当前供应商不是 Vandrel");
    std::lock_guard lock(gateway_->m);
    EXPECT_TRUE(gateway_->seen.empty());
}

// The key changes while the gateway answers: the answer belongs to the old
// scope and is not passed on.
TEST_F(GatewayStats, AScopeThatChangedDuringTheRequestDropsTheAnswer) {
    gateway_->answer = TransportPort::Answer{200, R"({"code":0,"data":{"session_id":"abc"}})"};
    gateway_->during = [this] { settings(vendor_settings("sk-vendor-key-2")); };
    EXPECT_EQ(ask(Json{{"session_id", "abc"}})["message"], "会话统计作用域已变化");
}

}  // namespace
}  // namespace vv::app
