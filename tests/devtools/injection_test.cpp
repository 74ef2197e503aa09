#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "async/runtime.h"
#include "async/timer.h"
#include "devtools/chromium.h"
#include "devtools/evaluate.h"
#include "devtools/injection.h"
#include "devtools/recording_bridge.h"
#include "devtools/scripted_peers.h"
#include "devtools/supervision.h"
#include "testlib/fixtures.h"

namespace vv::devtools {
namespace {

using testlib::BridgeRecord;

int count(const std::string& log, const std::string& event) {
    int n = 0;
    for (std::size_t at = log.find(" " + event + " "); at != std::string::npos; at = log.find(" " + event + " ", at + 1)) ++n;
    return n;
}

// The page of the tests: the stand-in's form of the Codex page (a data URL titled ChatGPT).
constexpr const char* kPage = "data:text/html,<title>ChatGPT</title><body>page</body>";

class InjectionChromium : public ::testing::Test {
protected:
    void SetUp() override {
        chromium_ = std::make_unique<testlib::Chromium>(kPage);
        ASSERT_TRUE(chromium_->wait_for_title("ChatGPT"));
        record_ = std::make_shared<BridgeRecord>();
    }
    std::string log() { return testlib::read_text(home_.data_dir() / "vandrel-vivaze.log"); }

    InjectionServices services(std::vector<std::string> scripts) {
        InjectionServices s;
        s.page_scripts = [scripts](const settings::BackendSettings&, std::uint16_t) { return scripts; };
        s.sessions = testlib::recording_sessions(record_);
        s.on_page_chosen = [this](std::string url) { chosen_ = std::move(url); };
        return s;
    }
    Status inject(std::vector<std::string> scripts = {}) {
        settings::BackendSettings s = settings::settings_default();
        s.activeSelection = settings::ActiveSelection::relay("r1");
        auto r = rt_.block_on_for_tests(try_inject_once(s, chromium_->port(), 57321, services(std::move(scripts)), slot_, "skip"));
        if (!r) ADD_FAILURE() << r.error().chain_text();
        return r;
    }
    // Evaluates in the page and gives the value (strings come back as they are).
    Result<Json> value(const std::string& expression) {
        auto r = rt_.block_on_for_tests(cdp_evaluate_once(chosen_, expression, true));
        if (!r) return fail(r.error());
        return (*r)["result"]["result"].value("value", Json());
    }
    Result<Json> bridge_call(const std::string& path) {
        auto text = value("window.__codexSessionDeleteBridge('" + path + "', {n: 1}).then(a => JSON.stringify(a))");
        if (!text) return text;
        if (!text->is_string()) return fail("no answer");
        return Json::parse(text->get<std::string>());
    }

    testlib::ScopedHome home_;
    async::Runtime rt_{async::RuntimeOptions{2, 2}};
    std::unique_ptr<testlib::Chromium> chromium_;
    std::shared_ptr<BridgeRecord> record_;
    SessionSlotPtr slot_ = std::make_shared<SessionSlot>();
    std::string chosen_;
};

TEST_F(InjectionChromium, TheBindingCarriesAPageCallToTheBridgeAndBack) {
    ASSERT_TRUE(inject({"window.__payloadRuns = (window.__payloadRuns || 0) + 1;"}));
    ASSERT_FALSE(chosen_.empty());
    auto answer = bridge_call("/backend/status");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ((*answer)["status"], "ok");
    EXPECT_EQ((*answer)["path"], "/backend/status");
    EXPECT_EQ((*answer)["payload"]["n"], 1);
    EXPECT_EQ(value("window.__payloadRuns").value_or(Json()), 1);
    EXPECT_EQ(count(log(), "bridge.session_replaced"), 0);

    // After a reload the helper and the payload come back with the new document.
    auto reloaded = rt_.block_on_for_tests([](std::string url) -> Task<Result<Json>> {
        auto s = co_await cdp_connect_websocket(std::move(url));
        if (!s) co_return fail(s.error());
        auto r = co_await (*s)->send_command_await(1, "Page.reload", Json::object());
        co_await async::sleep_for(std::chrono::milliseconds(700));
        co_return r;
    }(chosen_));
    ASSERT_TRUE(reloaded) << reloaded.error().message();
    EXPECT_EQ(value("window.__payloadRuns").value_or(Json()), 1);
    auto again = bridge_call("/after/reload");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)["path"], "/after/reload");

    // A second injection into the same page replaces the session once.
    ASSERT_TRUE(inject());
    EXPECT_EQ(count(log(), "bridge.session_replaced"), 1);
    auto third = bridge_call("/third");
    ASSERT_TRUE(third) << third.error().message();
    auto paths = record_->snapshot();
    EXPECT_EQ(paths, (std::vector<std::string>{"/backend/status", "/after/reload", "/third"}));
    std::lock_guard lock(record_->m);
    EXPECT_EQ(record_->ends, std::vector<std::string>{"stopped"});
}

TEST_F(InjectionChromium, CallsMadeDuringTheInjectionAreAnsweredInOrder) {
    ASSERT_TRUE(inject({"window.__codexSessionDeleteBridge('/early/1', {}); window.__codexSessionDeleteBridge('/early/2', {});",
                        "window.__codexSessionDeleteBridge('/early/3', {});"}));
    // Answered by the injection itself, before it returned.
    EXPECT_EQ(record_->snapshot(), (std::vector<std::string>{"/early/1", "/early/2", "/early/3"}));
}

TEST_F(InjectionChromium, APageScriptThatThrowsIsLoggedAndTheSessionStillRuns) {
    ASSERT_TRUE(inject({"throw new Error('payload broke')"}));
    std::string text = log();
    EXPECT_EQ(count(text, "bridge.page_script_exception"), 1);
    EXPECT_NE(text.find("payload broke"), std::string::npos);
    auto answer = bridge_call("/still/works");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ((*answer)["path"], "/still/works");
}

TEST(InjectionChoice, OfficialModeSkipsWithoutAnyTraffic) {
    testlib::ScopedHome home;
    async::Runtime rt{async::RuntimeOptions{2, 2}};
    testlib::ScriptedHttp endpoint(testlib::http_answer(200, "[]"));
    settings::BackendSettings s = settings::settings_default();
    s.activeSelection = settings::ActiveSelection::official_live();
    auto slot = std::make_shared<SessionSlot>();
    auto r = rt.block_on_for_tests(app_try_inject_with_context(s, endpoint.port(), 4444, InjectionServices{}, slot, nullptr));
    EXPECT_TRUE(r);
    EXPECT_EQ(endpoint.requests(), 0);
    EXPECT_FALSE(slot->handle);
    std::string log = testlib::read_text(home.data_dir() / "vandrel-vivaze.log");
    EXPECT_EQ(count(log, "launcher.try_inject_with_context_skipped_official_mode"), 1);
    EXPECT_NE(log.find("4444"), std::string::npos);
}

TEST(InjectionChoice, AListenerThatIsNotTheAppIsAskedNothing) {
    testlib::ScopedHome home;
    async::Runtime rt{async::RuntimeOptions{2, 2}};
    testlib::ScriptedHttp endpoint(testlib::http_answer(200, "[]"));
    InjectionServices services;
    std::vector<std::uint16_t> checked;
    services.listener_check = [&checked](std::uint16_t port) -> Status {
        checked.push_back(port);
        return fail("DevTools port held by another program");
    };
    auto slot = std::make_shared<SessionSlot>();
    auto r = rt.block_on_for_tests(try_inject_once(settings::settings_default(), endpoint.port(), 4444, services, slot,
                                         "test.inject_skipped"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "DevTools port held by another program");
    EXPECT_EQ(checked, std::vector<std::uint16_t>{endpoint.port()});
    EXPECT_EQ(endpoint.requests(), 0);
    EXPECT_FALSE(slot->handle);
}

TEST(InjectionChoice, ThePageIsRecordedBeforeItsConnectionFails) {
    testlib::ScopedHome home;
    async::Runtime rt{async::RuntimeOptions{2, 2}};
    boost::asio::io_context io;
    testlib::tcp::acceptor acc(io, testlib::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t port = acc.local_endpoint().port();
    std::string ws = "ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/P";
    std::string body = R"([{"id":"P","type":"page","title":"ChatGPT","url":"data:text/html,x","webSocketDebuggerUrl":")" + ws + "\"}]";
    // /json answers on the port, then the port refuses the websocket.
    std::thread server([&] {
        testlib::tcp::socket s(io);
        acc.accept(s);
        char buf[2048];
        boost::system::error_code ec;
        s.read_some(boost::asio::buffer(buf), ec);
        boost::asio::write(s, boost::asio::buffer(testlib::http_answer(200, body)), ec);
        s.shutdown(testlib::tcp::socket::shutdown_both, ec);
        acc.close();
    });
    std::string chosen;
    InjectionServices services;
    services.on_page_chosen = [&](std::string url) { chosen = std::move(url); };
    services.sessions = testlib::recording_sessions(std::make_shared<BridgeRecord>());
    settings::BackendSettings s = settings::settings_default();
    s.activeSelection = settings::ActiveSelection::relay("r1");
    auto slot = std::make_shared<SessionSlot>();
    auto r = rt.block_on_for_tests(try_inject_once(s, port, 1, services, slot, "skip"));
    server.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("failed to connect CDP websocket")) << r.error().message();
    EXPECT_EQ(chosen, ws);
    EXPECT_FALSE(slot->handle);
}

// A frame inside the app's page (here a sandboxed one, so of an origin of
// its own): its binding calls never reach the bridge.
TEST(InjectionIframe, CallsFromAnotherFrameAreRefused) {
    testlib::ScopedHome home;
    async::Runtime rt{async::RuntimeOptions{2, 2}};
    std::string frame_script =
        "setInterval(() => { try { window.codexSessionDeleteV2(JSON.stringify({id: 'f', path: '/from/iframe', payload: {}})); } catch (e) {} "
        "try { window.__codexSessionDeleteBridge && window.__codexSessionDeleteBridge('/iframe/helper', {}); } catch (e) {} }, 100);";
    std::string page = "data:text/html,<title>ChatGPT</title><body><iframe sandbox='allow-scripts' srcdoc=\"<script>" +
                       frame_script + "</script>\"></iframe></body>";
    testlib::Chromium chromium(page, {"--disable-features=IsolateOrigins,site-per-process,IsolateSandboxedIframes",
                                      "--disable-site-isolation-trials"});
    ASSERT_TRUE(chromium.wait_for_title("ChatGPT"));
    auto record = std::make_shared<BridgeRecord>();
    InjectionServices services;
    services.sessions = testlib::recording_sessions(record);
    settings::BackendSettings s = settings::settings_default();
    s.activeSelection = settings::ActiveSelection::relay("r1");
    auto slot = std::make_shared<SessionSlot>();
    std::string chosen;
    services.on_page_chosen = [&](std::string url) { chosen = std::move(url); };
    auto injected = rt.block_on_for_tests(try_inject_once(s, chromium.port(), 1, services, slot, "skip"));
    ASSERT_TRUE(injected) << injected.error().chain_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // The main frame still gets through.
    auto main = rt.block_on_for_tests(cdp_evaluate_once(chosen, "window.__codexSessionDeleteBridge('/main', {}).then(a => a.path)", true));
    ASSERT_TRUE(main) << main.error().message();
    EXPECT_EQ((*main)["result"]["result"]["value"], "/main");
    auto paths = record->snapshot();
    EXPECT_EQ(paths, std::vector<std::string>{"/main"});

    std::string log = testlib::read_text(home.data_dir() / "vandrel-vivaze.log");
    EXPECT_GE(count(log, "devtools.binding_call_refused"), 1) << "the iframe's calls did not arrive at all";
}

}  // namespace
}  // namespace vv::devtools
