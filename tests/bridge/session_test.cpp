// One page's bridge session over a recording page: reads run side by side
// under their limits, other calls in order, and every call with an id is
// settled in the page exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "async/event.h"
#include "async/runtime.h"
#include "async/timer.h"
#include "bridge/answers.h"
#include "bridge/fakes.h"
#include "bridge/session.h"
#include "testlib/fixtures.h"

namespace vv::bridge {
namespace {

using testing::RecordingPage;

// What a call whose payload says "held" waits for before it answers.
std::shared_ptr<async::Event> g_release;

// Sleeps the payload's "ms" (or, for "held", waits until g_release is set)
// and answers {"path", "payload"}; "fail" answers an error.
Task<Result<Json>> echo(std::string path, Json payload) {
    if (payload.is_object() && payload.contains("held")) {
        auto release = g_release;
        co_await release->wait();
    }
    if (payload.is_object() && payload.contains("ms")) {
        std::chrono::milliseconds d(payload["ms"].get<int>());
        co_await async::sleep_for(d);
    }
    if (payload.is_object() && payload.contains("fail")) co_return std::unexpected(Error(payload["fail"].get<std::string>()));
    co_return Json{{"path", path}, {"payload", payload}};
}

devtools::BindingCall call(std::string text) { return devtools::BindingCall{std::move(text), 1, "app://-"}; }

std::string request(int id, std::string_view path, const Json& payload) {
    return Json{{"id", std::to_string(id)}, {"path", path}, {"payload", payload}}.dump();
}

class SessionTest : public ::testing::Test {
protected:
    std::shared_ptr<PageBridgeSession> session(double scale = 1.0) {
        return std::make_shared<PageBridgeSession>(BridgeRequestHandler(echo), scale);
    }
    Status send(const std::shared_ptr<PageBridgeSession>& s, std::string text) {
        return rt_.block_on_for_tests(s->on_binding_call(call(std::move(text)), page_));
    }
    // The ids the page was answered for, in order, with R(esolve) or J (reject).
    std::vector<std::string> answered() const {
        std::vector<std::string> out;
        for (const auto& e : page_->expressions()) {
            bool resolve = e.starts_with("window.__codexSessionDeleteResolve(\"");
            auto start = e.find('"') + 1;
            out.push_back((resolve ? "R" : "J") + e.substr(start, e.find('"', start) - start));
        }
        return out;
    }
    void wait_for_answers(std::size_t n) {
        auto until = std::chrono::steady_clock::now() + testlib::kHangGuard;
        while (page_->expressions().size() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A read stays pending until its answer's send has returned, a moment
    // after the page has recorded it.
    std::size_t settled_pending(const std::shared_ptr<PageBridgeSession>& s) {
        auto until = std::chrono::steady_clock::now() + testlib::kHangGuard;
        while (s->pending_reads_for_tests() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return s->pending_reads_for_tests();
    }
    // A call stays in flight until its answer's send has returned, a moment
    // after the page has recorded it: the count once it has come down to `n`
    // (or what it is when the hang guard ends the wait).
    std::size_t settled_in_flight(const std::shared_ptr<PageBridgeSession>& s, std::size_t n) {
        auto until = std::chrono::steady_clock::now() + testlib::kHangGuard;
        while (s->calls_in_flight_for_tests() > n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return s->calls_in_flight_for_tests();
    }

    testlib::ScopedHome home_;
    async::Runtime rt_{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
    std::shared_ptr<RecordingPage> page_ = std::make_shared<RecordingPage>();
};

TEST_F(SessionTest, ReadsRunBesideInPlaceCallsAndAreAnsweredAsTheyFinish) {
    auto s = session();
    g_release = std::make_shared<async::Event>();
    ASSERT_TRUE(send(s, request(1, "/codex-model-catalog", Json{{"held", true}})));
    ASSERT_TRUE(send(s, request(2, "/composer-stats", Json{{"ms", 100}})));
    EXPECT_EQ(s->pending_reads_for_tests(), 2u);
    ASSERT_TRUE(send(s, request(3, "/settings/get", Json{{"ms", 20}})));
    ASSERT_TRUE(send(s, request(4, "/delete", Json::object())));
    wait_for_answers(3);
    g_release->set();
    wait_for_answers(4);
    auto a = answered();
    auto at = [&a](const char* id) { return std::find(a.begin(), a.end(), id) - a.begin(); };
    ASSERT_EQ(a.size(), 4u);
    // The in-order calls in their order, the reads as they finish.
    EXPECT_LT(at("R3"), at("R4"));
    EXPECT_LT(at("R2"), at("R1"));
    EXPECT_EQ(settled_pending(s), 0u);
}

TEST_F(SessionTest, ASlowInOrderCallHoldsUpTheNextButNotTheStatusCall) {
    auto s = session();
    g_release = std::make_shared<async::Event>();
    ASSERT_TRUE(send(s, request(1, "/codex-config-model", Json{{"held", true}})));
    ASSERT_TRUE(send(s, request(2, "/settings/get", Json::object())));
    ASSERT_TRUE(send(s, request(3, "/backend/status", Json::object())));
    wait_for_answers(1);
    // The status call was answered while the slow call still ran.
    EXPECT_EQ(answered(), (std::vector<std::string>{"R3"}));
    EXPECT_EQ(settled_in_flight(s, 2), 2u);
    g_release->set();
    wait_for_answers(3);
    EXPECT_EQ(answered(), (std::vector<std::string>{"R3", "R1", "R2"}));
}

TEST_F(SessionTest, SettlingAnswersWhatFinishesInTimeAndRejectsTheRest) {
    auto s = session();
    ASSERT_TRUE(send(s, request(1, "/codex-config-model", Json{{"ms", 100}})));
    rt_.block_on_for_tests(s->settle(std::chrono::seconds(20)));
    EXPECT_EQ(answered(), (std::vector<std::string>{"R1"}));

    g_release = std::make_shared<async::Event>();
    ASSERT_TRUE(send(s, request(2, "/codex-config-model", Json{{"held", true}})));
    ASSERT_TRUE(send(s, request(3, "/settings/get", Json::object())));
    ASSERT_TRUE(send(s, request(4, "/codex-model-catalog", Json{{"held", true}})));
    rt_.block_on_for_tests(s->settle(std::chrono::milliseconds(50)));
    auto e = page_->expressions();
    ASSERT_EQ(e.size(), 4u);
    std::vector<std::string> rejected(e.begin() + 1, e.end());
    std::sort(rejected.begin(), rejected.end());
    for (const char* id : {"2", "3", "4"}) {
        EXPECT_EQ(rejected[id[0] - '2'], fmt::format(R"(window.__codexSessionDeleteReject("{}", "{}"))", id, kSettledMessage));
    }
    EXPECT_EQ(s->calls_in_flight_for_tests(), 0u);
    // Settled calls are answered once: their own late answers are not sent.
    g_release->set();
    s->on_session_end("stopped");
    EXPECT_EQ(page_->expressions().size(), 4u);
}

TEST_F(SessionTest, AtMostSixteenReadsArePendingAndInPlaceCallsAreNeverRefused) {
    auto s = session();
    g_release = std::make_shared<async::Event>();
    for (int i = 1; i <= 16; ++i) ASSERT_TRUE(send(s, request(i, "/composer-stats", Json{{"held", true}})));
    ASSERT_TRUE(send(s, request(17, "/channel-picker/stats", Json::object())));
    auto first = page_->expressions();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], R"(window.__codexSessionDeleteReject("17", "too many pending bridge reads"))");
    ASSERT_TRUE(send(s, request(18, "/backend/status", Json::object())));
    wait_for_answers(2);
    EXPECT_EQ(answered().back(), "R18");
    g_release->set();
    wait_for_answers(18);
    EXPECT_EQ(settled_pending(s), 0u);
    ASSERT_TRUE(send(s, request(19, "/composer-stats", Json::object())));
    wait_for_answers(19);
    EXPECT_EQ(answered().back(), "R19");
}

TEST_F(SessionTest, AReadOverItsLimitIsRejectedAndOneWithinItResolves) {
    auto s = session(0.02);  // /composer-stats: 120 ms, /codex-model-catalog: 900 ms
    g_release = std::make_shared<async::Event>();
    ASSERT_TRUE(send(s, request(1, "/composer-stats", Json{{"held", true}})));
    ASSERT_TRUE(send(s, request(2, "/codex-model-catalog", Json::object())));
    ASSERT_TRUE(send(s, request(3, "/thread-usage-history", Json{{"fail", "history unreadable"}})));
    wait_for_answers(3);
    g_release->set();
    auto e = page_->expressions();
    ASSERT_EQ(e.size(), 3u);
    auto answer_of = [&e](const std::string& id) {
        for (const auto& x : e)
            if (x.find("(\"" + id + "\"") != std::string::npos) return x;
        return std::string();
    };
    EXPECT_EQ(answer_of("3"), R"(window.__codexSessionDeleteReject("3", "history unreadable"))");
    EXPECT_EQ(answer_of("1"), R"(window.__codexSessionDeleteReject("1", "bridge read timed out"))");
    EXPECT_TRUE(answer_of("2").starts_with(R"(window.__codexSessionDeleteResolve("2", {"path":"/codex-model-catalog")"));
}

TEST_F(SessionTest, CallsWithoutATextIdGetNoAnswerAndBrokenPayloadsAreRejectedUnderTheirId) {
    auto s = session();
    const std::pair<const char*, const char*> cases[] = {
        {R"({"id":7,"path":"/backend/status"})", nullptr},
        {R"({"path":"/backend/status"})", nullptr},
        {R"(["1","/backend/status"])", nullptr},
        {R"({"id":"5", bad)", R"(window.__codexSessionDeleteReject("5", "failed to parse bridge payload: )"},
        {R"({"id" : "a\"b\n", )", R"(window.__codexSessionDeleteReject("a\"bn", "failed to parse bridge payload: )"},
        {R"({"x":"id", "id":"9" bad)", nullptr},
        {R"({"id":"unterminated)", nullptr},
        {"not json at all", nullptr},
    };
    for (const auto& [text, expected] : cases) {
        std::size_t before = page_->expressions().size();
        ASSERT_TRUE(send(s, text)) << text;
        auto e = page_->expressions();
        if (!expected) {
            EXPECT_EQ(e.size(), before) << text;
        } else {
            ASSERT_EQ(e.size(), before + 1) << text;
            EXPECT_TRUE(e.back().starts_with(expected)) << e.back();
        }
    }
}

TEST_F(SessionTest, PayloadAndPathDefaults) {
    auto s = session();
    ASSERT_TRUE(send(s, R"({"id":"1","path":"/x"})"));
    ASSERT_TRUE(send(s, R"({"id":"2","path":"/x","payload":null})"));
    ASSERT_TRUE(send(s, R"({"id":"3","path":5})"));
    wait_for_answers(3);
    auto e = page_->expressions();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], R"(window.__codexSessionDeleteResolve("1", {"path":"/x","payload":{}}))");
    EXPECT_EQ(e[1], R"(window.__codexSessionDeleteResolve("2", {"path":"/x","payload":null}))");
    EXPECT_EQ(e[2], R"(window.__codexSessionDeleteResolve("3", {"path":"","payload":{}}))");
}

TEST_F(SessionTest, AnEndedSessionAnswersNothingMoreAndAFailedSendEndsTheCall) {
    auto s = session();
    ASSERT_TRUE(send(s, request(1, "/composer-stats", Json{{"ms", 200}})));
    s->on_session_end("websocket closed");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(page_->expressions().empty());
    EXPECT_EQ(settled_pending(s), 0u);
    ASSERT_TRUE(send(s, request(2, "/backend/status", Json::object())));
    EXPECT_TRUE(page_->expressions().empty());
    EXPECT_NE(testlib::read_text(home_.data_dir() / "vandrel-vivaze.log").find("bridge.session_ended"), std::string::npos);

    // An answer that cannot be sent ends the session at the next call.
    auto t = session();
    page_->fail_sends();
    ASSERT_TRUE(send(t, request(3, "/backend/status", Json::object())));
    auto until = std::chrono::steady_clock::now() + testlib::kHangGuard;
    while (t->calls_in_flight_for_tests() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto sent = send(t, request(4, "/backend/status", Json::object()));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "CDP session closed");
    std::string log = testlib::read_text(home_.data_dir() / "vandrel-vivaze.log");
    EXPECT_NE(log.find("bridge.resolve_failed"), std::string::npos);
    EXPECT_EQ(log.find("bridge.resolve_ok"), std::string::npos);
}

TEST_F(SessionTest, AnInPlaceCallInFlightWhenTheSessionEndsIsDropped) {
    auto s = session();
    // The call would take longer than any wait here: only the session's end lets the send return.
    const auto call_takes = testlib::kHangGuard + std::chrono::seconds(30);
    std::thread ender([&] {
        const auto guard = std::chrono::steady_clock::now() + testlib::kHangGuard;
        while (s->calls_in_flight_for_tests() == 0 && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s->on_session_end("stopped");
    });
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(send(s, request(1, "/settings/get", Json{{"ms", std::chrono::milliseconds(call_takes).count()}})));
    ender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, call_takes);
    EXPECT_TRUE(page_->expressions().empty());
}

TEST(BridgeAnswers, ExpressionsEscapeWhatAScriptCouldMisread) {
    const std::pair<Json, const char*> results[] = {
        {Json{{"status", "ok"}}, R"(window.__codexSessionDeleteResolve("7", {"status":"ok"}))"},
        {Json{{"b", 1}, {"a", Json{{"z", 1}, {"y", 2}}}}, R"(window.__codexSessionDeleteResolve("7", {"b":1,"a":{"z":1,"y":2}}))"},
        {Json("q\"b\\n\nc\x01/\x7f"), "window.__codexSessionDeleteResolve(\"7\", \"q\\\"b\\\\n\\nc\\u0001/\x7f\")"},
        {Json("中文"), "window.__codexSessionDeleteResolve(\"7\", \"中文\")"},
        {Json("a\xE2\x80\xA8" "b\xE2\x80\xA9"), R"(window.__codexSessionDeleteResolve("7", "a\u2028b\u2029"))"},
        {Json("</script><!--"), R"(window.__codexSessionDeleteResolve("7", "<\/script>\u003c!--"))"},
    };
    for (const auto& [result, expected] : results) {
        auto e = bridge_resolve_expression("7", result);
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, expected);
    }
    EXPECT_EQ(bridge_reject_expression("a\"b", "失败\n原因"),
              "window.__codexSessionDeleteReject(\"a\\\"b\", \"失败\\n原因\")");
    EXPECT_FALSE(bridge_resolve_expression("1", Json("\xff")));
    EXPECT_EQ(bridge_reject_expression("1", "\xff"), "window.__codexSessionDeleteReject(\"1\", \"\xEF\xBF\xBD\")");

    const std::pair<Json, const char*> statuses[] = {
        {Json{{"status", "ok"}}, "ok"}, {Json{{"status", 1}}, ""}, {Json::object(), ""},
        {Json::array(), ""},            {Json("ok"), ""},           {Json(nullptr), ""},
    };
    for (const auto& [result, status] : statuses) EXPECT_EQ(result_status(result), status) << result.dump();
}

TEST(BridgeAnswers, AResultThatCannotBeEncodedIsAnsweredAsARejection) {
    testlib::ScopedHome home;
    async::Runtime rt{async::RuntimeOptions{.workers = 1, .blocking_threads = 1}};
    auto page = std::make_shared<RecordingPage>();
    ASSERT_TRUE(rt.block_on_for_tests(bridge_resolve(page, "4", Json{{"title", "\xfe"}})));
    ASSERT_EQ(page->expressions().size(), 1u);
    EXPECT_TRUE(page->expressions()[0].starts_with(R"(window.__codexSessionDeleteReject("4", "failed to encode bridge answer)"));
}

}  // namespace
}  // namespace vv::bridge
