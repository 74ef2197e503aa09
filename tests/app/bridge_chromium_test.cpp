// The page bridge end to end as the program wires it, with headless Chromium
// as the Codex page: the program's ports, the launcher state's hooks and router,
// the injection port's application injection. A script in the page calls the
// bridge helper, whose binding carries the call over DevTools to the page
// session, the dispatcher and the hooks; the answer is evaluated back in the
// page. The thread store and the channel picker are replaced by slow
// recording fakes, so timing and order can be seen from the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "app/bridge_hooks.h"
#include "app/port_fakes.h"
#include "app/ports.h"
#include "app/router.h"
#include "app/state.h"
#include "async/runtime.h"
#include "async/timer.h"
#include "devtools/chromium.h"
#include "devtools/evaluate.h"
#include "settings/settings.h"
#include "support/paths.h"
#include "testlib/fixtures.h"

namespace vv::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Channel statistics that take as long as the test says, per window, or that
// wait until the test lets them go (`hold`).
class SlowChannels : public testing::RefusingChannels {
public:
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> calls{0};
    std::atomic<bool> hold{false};
    std::chrono::milliseconds delay_5{1200};
    std::chrono::milliseconds delay_30{1200};

    Task<Result<Json>> channel_picker_monitor_stats(ChannelContext, std::uint32_t window, bool) override {
        ++calls;
        int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        struct Leave {
            std::atomic<int>& n;
            ~Leave() { --n; }
        } leave{running};
        if (hold)
            while (hold) co_await async::sleep_for(10ms);
        else
            co_await async::sleep_for(window == 30 ? delay_30 : delay_5);
        co_return Json{{"status", "ok"}, {"windowMinutes", window}};
    }
};

// The thread store: deletes answer a record, sort keys take a while and note
// when they ran, usage history blocks until the test lets it go.
class SlowThreads : public testing::RefusingThreadStore {
public:
    struct Span {
        std::string session_id;
        Clock::time_point start, end;
    };
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::vector<ThreadRef> deletes;
    std::vector<Span> spans;
    std::atomic<int> history_calls{0};
    std::atomic<int> history_answers{0};

    Result<DeleteResult> delete_thread_everywhere(ThreadStore, ThreadRef r) override {
        std::lock_guard lock(m);
        deletes.push_back(r);
        return DeleteResult{bridge::DeleteStatus::LocalDeleted, r.session_id, "已从本地存储删除", "undo-" + r.session_id,
                            "/backups/" + r.session_id + ".json"};
    }
    Result<Json> thread_sort_key(ThreadStore, ThreadRef r) override {
        auto start = Clock::now();
        std::this_thread::sleep_for(300ms);
        std::lock_guard lock(m);
        spans.push_back({r.session_id, start, Clock::now()});
        return Json{{"status", "ok"}, {"session_id", r.session_id}, {"sort_key", 1}};
    }
    Result<Json> usage_history_task(ThreadStore, ThreadRef r) override {
        ++history_calls;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return released; });
        ++history_answers;
        return Json{{"status", "ok"}, {"session_id", r.session_id}, {"history", Json::array()}};
    }
    void release() {
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
    }
};

// The stand-in's form of the Codex page: a data URL titled ChatGPT.
constexpr const char* kPage = "data:text/html,<title>ChatGPT</title><body>page</body>";

class BridgeChromium : public ::testing::Test {
protected:
    // One runtime for the suite: the application keeps its page session in a
    // slot of its own for the life of the process, so each injection replaces
    // the session of the test before, which must belong to a live runtime.
    static void SetUpTestSuite() { runtime_ = new async::Runtime(async::RuntimeOptions{.workers = 2, .blocking_threads = 4}); }
    static void TearDownTestSuite() {
        delete runtime_;
        runtime_ = nullptr;
    }
    void SetUp() override {
        write_settings(base_settings());
        ports_.channels = channels_;
        ports_.threads = threads_;
        state_ = launcher_state_new(ports_, std::nullopt);
    }
    void TearDown() override {
        threads_->release();
        channels_->hold = false;
    }

    static Json base_settings() {
        return Json{{"vandrelOnboardingCompleted", true},
                    {"providerSyncEnabled", false},
                    {"relayProfilesEnabled", true},
                    {"activeRelayId", "alpha"},
                    {"activeSelection", {{"kind", "relay"}, {"profileId", "alpha"}}},
                    {"relayProfiles", Json::array({{{"id", "alpha"},
                                                    {"name", "Relay alpha"},
                                                    {"upstreamBaseUrl", "http://127.0.0.1:9/v1"},
                                                    {"configContents", "model_provider = \"alpha\"\n"}}})}};
    }
    void write_settings(const Json& doc) {
        std::filesystem::create_directories(home_.data_dir());
        std::ofstream(home_.data_dir() / "settings.json") << doc.dump(2);
    }
    Json stored_settings() { return Json::parse(testlib::read_text(home_.data_dir() / "settings.json")); }
    std::string log() { return testlib::read_text(home_.data_dir() / "vandrel-vivaze.log"); }

    // Starts Chromium on `page` and injects it the way the application does.
    void start(std::string page = kPage, std::vector<std::string> flags = {}) {
        chromium_ = std::make_unique<testlib::Chromium>(std::move(page), std::move(flags));
        ASSERT_TRUE(chromium_->wait_for_title("ChatGPT"));
        inject();
    }
    void inject() {
        auto loaded = ports_.settings_store->load(*support::settings_file_path());
        ASSERT_TRUE(loaded) << loaded.error().message();
        InjectionRequest request;
        request.router = app_bridge_router(chromium_->port(), state_->bridge_hooks, state_->thread_hooks, "/apps/A");
        request.user_scripts = state_->bridge_hooks->user_script_store;
        request.debug_port = chromium_->port();
        request.helper_port = 57999;
        request.settings = [s = *loaded] { return s; };
        request.on_page_chosen = [this](std::string url) { page_ws_ = std::move(url); };
        auto injected = rt_.block_on_for_tests(ports_.injection->inject(std::move(request)));
        ASSERT_TRUE(injected) << injected.error().chain_text();
        ASSERT_FALSE(page_ws_.empty());
    }

    // The value of an expression in the page (plain JSON values only).
    Json eval(const std::string& expression) {
        auto r = rt_.block_on_for_tests(devtools::cdp_evaluate_value_once(page_ws_, expression));
        if (!r) {
            ADD_FAILURE() << expression << ": " << r.error().chain_text();
            return Json();
        }
        return (*r)["result"].value("value", Json());
    }
    // Starts page calls in one script; each settles into window.__answers[key]
    // with the answer and the page's clock (ms since the script ran).
    void call(const std::vector<std::tuple<std::string, std::string, std::string>>& calls) {
        std::string script =
            "(() => { window.__answers = window.__answers || {}; const t0 = performance.now();"
            "const put = (k) => (a) => { window.__answers[k] = {answer: a, ms: performance.now() - t0}; };";
        for (const auto& [key, path, payload] : calls)
            script += fmt::format("window.__codexSessionDeleteBridge({}, {}).then(put({}));", Json(path).dump(), payload,
                                  Json(key).dump());
        script += "return 0; })()";
        eval(script);
    }
    // The settled answer of `key`, once it has come (a call that never settles
    // leaves the test to its harness's limit).
    Json answer(const std::string& key) {
        while (true) {
            Json a = eval(fmt::format("(window.__answers || {{}})[{}] || null", Json(key).dump()));
            if (!a.is_null()) return a;
            std::this_thread::sleep_for(50ms);
        }
    }
    bool settled(const std::string& key) {
        return !eval(fmt::format("(window.__answers || {{}})[{}] || null", Json(key).dump())).is_null();
    }
    void reload() {
        auto r = rt_.block_on_for_tests(
            [](std::string url) -> Task<Result<Json>> {
                auto s = co_await devtools::cdp_connect_websocket(std::move(url));
                if (!s) co_return fail(s.error());
                co_return co_await (*s)->send_command_await(1, "Page.reload", Json::object());
            }(page_ws_));
        ASSERT_TRUE(r) << r.error().message();
        auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline && eval("typeof window.__codexSessionDeleteBridge") != "function")
            std::this_thread::sleep_for(50ms);
    }

    testlib::ScopedHome home_;
    Ports ports_ = app_ports();
    std::shared_ptr<SlowChannels> channels_ = std::make_shared<SlowChannels>();
    std::shared_ptr<SlowThreads> threads_ = std::make_shared<SlowThreads>();
    static inline async::Runtime* runtime_ = nullptr;
    async::Runtime& rt_ = *runtime_;
    std::optional<LauncherState> state_;
    std::unique_ptr<testlib::Chromium> chromium_;
    std::string page_ws_;
};

TEST_F(BridgeChromium, APageCallReachesTheHookAndItsAnswerSettlesThePromise) {
    start();
    call({{"del", "/delete", "{session_id: 't-1', title: '标题'}"}, {"nope", "/no/such/path", "{session_id: 't-1'}"}});
    Json del = answer("del");
    ASSERT_FALSE(del.is_null());
    EXPECT_EQ(del["answer"], (Json{{"status", "local_deleted"},
                                   {"session_id", "t-1"},
                                   {"message", "已从本地存储删除"},
                                   {"undo_token", "undo-t-1"},
                                   {"backup_path", "/backups/t-1.json"}}));
    {
        std::lock_guard lock(threads_->m);
        ASSERT_EQ(threads_->deletes.size(), 1u);
        EXPECT_EQ(threads_->deletes[0].session_id, "t-1");
        EXPECT_EQ(threads_->deletes[0].title, "标题");
    }
    EXPECT_EQ(answer("nope")["answer"],
              (Json{{"status", "failed"}, {"session_id", ""}, {"message", "Unknown bridge path"}}));
    // The answer's start and outcome events name the command it went out as.
    std::string text = log();
    std::smatch start, ok;
    ASSERT_TRUE(std::regex_search(text, start,
                                  std::regex(R"(bridge\.resolve_start \S+ request_id=(\S+) message_id=(\d+) result_status=local_deleted)")))
        << text;
    EXPECT_GT(std::stoull(start[2]), 100u);
    EXPECT_TRUE(std::regex_search(
        text, ok, std::regex("bridge\\.resolve_ok \\S+ request_id=" + start[1].str() + " message_id=" + start[2].str() + "\\b")))
        << text;
    EXPECT_NE(text.find("bridge.unknown_path"), std::string::npos);
}

// Seventeen statistics reads and two in-place calls made at once: sixteen
// reads run side by side, the seventeenth is refused at once, and the
// in-place calls run one after the other, in the page's order, without
// waiting for the reads.
TEST_F(BridgeChromium, ReadsRunTogetherUnderTheirCapWhileOtherPathsKeepTheirOrder) {
    channels_->hold = true;  // the reads answer only when the test lets them
    start();
    std::vector<std::tuple<std::string, std::string, std::string>> calls;
    for (int i = 0; i < 17; ++i) calls.emplace_back(fmt::format("r{}", i), "/channel-picker/stats", "{windowMinutes: 5}");
    calls.emplace_back("k1", "/thread-sort-key", "{session_id: 'k1'}");
    calls.emplace_back("k2", "/thread-sort-key", "{session_id: 'k2'}");
    call(calls);

    // The refusal and the in-place calls are answered while every read is held.
    Json refused = answer("r16");
    EXPECT_EQ(refused["answer"], (Json{{"status", "failed"}, {"message", "too many pending bridge reads"}}));
    Json k1 = answer("k1"), k2 = answer("k2");
    EXPECT_EQ(k1["answer"]["session_id"], "k1");
    EXPECT_EQ(k2["answer"]["session_id"], "k2");
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(settled(fmt::format("r{}", i))) << i;
    // Side by side: all sixteen reads are in the store at once.
    while (channels_->running.load() < 16) std::this_thread::sleep_for(10ms);
    channels_->hold = false;
    for (int i = 0; i < 16; ++i) {
        Json r = answer(fmt::format("r{}", i));
        EXPECT_EQ(r["answer"], (Json{{"status", "ok"}, {"windowMinutes", 5}})) << i;
    }
    EXPECT_EQ(channels_->most.load(), 16);
    EXPECT_EQ(channels_->calls.load(), 16);
    // The in-place calls ran strictly in turn.
    std::lock_guard lock(threads_->m);
    ASSERT_EQ(threads_->spans.size(), 2u);
    EXPECT_EQ(threads_->spans[0].session_id, "k1");
    EXPECT_EQ(threads_->spans[1].session_id, "k2");
    EXPECT_GE(threads_->spans[1].start, threads_->spans[0].end);
}

// The thread usage history is a read with an eight-second limit: a store that
// hangs gives the page the timeout answer, while a later in-place call is
// answered at once.
TEST_F(BridgeChromium, ASlowReadGetsTheTimeoutAnswerAndHoldsUpNothing) {
    start();
    call({{"hist", "/thread-usage-history", "{session_id: 'h1'}"}});
    call({{"del", "/delete", "{session_id: 'd1'}"}});
    Json del = answer("del");
    EXPECT_EQ(del["answer"]["status"], "local_deleted");
    EXPECT_FALSE(settled("hist"));
    Json hist = answer("hist");
    ASSERT_FALSE(hist.is_null()) << "no answer for the hanging read";
    EXPECT_EQ(hist["answer"], (Json{{"status", "failed"}, {"message", "bridge read timed out"}}));
    EXPECT_GE(hist["ms"].get<double>(), 7500);
    EXPECT_EQ(threads_->history_calls.load(), 1);
    // The read's limit gave the answer: the store had not answered, nor will it until let go.
    EXPECT_EQ(threads_->history_answers.load(), 0);
}

// A reload keeps the page's DevTools session but starts a new document whose
// calls are numbered from the start again: an answer meant for the old
// document must not settle a call of the new one.
TEST_F(BridgeChromium, AnAnswerForTheDocumentBeforeAReloadSettlesNothingAfterIt) {
    channels_->delay_5 = 2500ms;
    channels_->delay_30 = 4000ms;
    start();
    call({{"old", "/channel-picker/stats", "{windowMinutes: 5}"}});
    reload();
    call({{"new", "/channel-picker/stats", "{windowMinutes: 30}"}});
    Json fresh = answer("new");
    ASSERT_FALSE(fresh.is_null());
    EXPECT_EQ(fresh["answer"], (Json{{"status", "ok"}, {"windowMinutes", 30}}));
    EXPECT_GE(fresh["ms"].get<double>(), 3500);
    EXPECT_EQ(channels_->calls.load(), 2);
}

// The session ends when the page goes away or a newer injection replaces it:
// a replaced session answers the reads it still runs before it closes (the
// page's call keeps its answer across the injection), and the replacing
// session serves the page from then on.
TEST_F(BridgeChromium, AReplacedSessionAnswersItsPendingReadsBeforeItEnds) {
    channels_->delay_5 = 3000ms;
    start();
    call({{"before", "/channel-picker/stats", "{windowMinutes: 5}"}});
    inject();  // replaces the session while the read runs
    Json before = answer("before");
    ASSERT_FALSE(before.is_null()) << log();
    EXPECT_EQ(before["answer"], (Json{{"status", "ok"}, {"windowMinutes", 5}}));
    std::string text = log();
    EXPECT_NE(text.find("bridge.session_replaced"), std::string::npos);
    EXPECT_NE(text.find("bridge.session_ended"), std::string::npos);
    EXPECT_NE(text.find("reason=stopped"), std::string::npos) << text;

    call({{"after", "/delete", "{session_id: 'a1'}"}});
    EXPECT_EQ(answer("after")["answer"]["status"], "local_deleted");

    // Closing the page ends the new session in turn.
    chromium_->get("/json/close/" + page_ws_.substr(page_ws_.rfind('/') + 1));
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline && log().find("reason=websocket closed") == std::string::npos)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(log().find("reason=websocket closed pending_reads=0"), std::string::npos) << log();
}

// What the settings screen gets holds no secret in the clear, and sending the
// masks back (as the screen does with the whole document) keeps the secrets.
TEST_F(BridgeChromium, SettingsReachThePageMaskedAndAMaskSentBackKeepsTheSecret) {
    const std::string key = "sk-alpha-secret-key-123456789";
    const std::string bearer = "tok-bearer-secret-987654321";
    const std::string relay_key = "sk-relay-secret-abcdef123456";
    Json doc = base_settings();
    doc["relayApiKey"] = relay_key;
    doc["relayProfiles"][0]["authContents"] = Json{{"OPENAI_API_KEY", key}}.dump();
    doc["relayProfiles"][0]["configContents"] =
        "model_provider = \"alpha\"\n\n[model_providers.alpha]\nexperimental_bearer_token = \"" + bearer + "\"\n";
    write_settings(doc);
    start();

    call({{"get", "/settings/get", "{}"}});
    Json got = answer("get")["answer"];
    ASSERT_TRUE(got.is_object());
    ASSERT_TRUE(got.contains("relayProfiles")) << got.dump();
    std::string text = got.dump();
    for (const auto& secret : {key, bearer, relay_key}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_NE(got["relayApiKey"], "");
    EXPECT_NE(got["relayProfiles"][0]["authContents"].get<std::string>().find("OPENAI_API_KEY"), std::string::npos);
    EXPECT_TRUE(got.contains("codexAppVersion"));

    // The screen sends the profiles back as it got them, with one switch changed.
    Json patch{{"relayApiKey", got["relayApiKey"]},
               {"relayProfiles", got["relayProfiles"]},
               {"codexAppThreadIdBadge", true}};
    eval("window.__patch = " + patch.dump() + ", 0");
    eval("window.__codexSessionDeleteBridge('/settings/set', window.__patch)"
         ".then(a => { window.__answers = window.__answers || {}; window.__answers.set = {answer: a}; }), 0");
    Json set = answer("set")["answer"];
    ASSERT_TRUE(set.is_object());
    EXPECT_EQ(set["codexAppThreadIdBadge"], true) << set.dump();
    std::string set_text = set.dump();
    for (const auto& secret : {key, bearer, relay_key}) EXPECT_EQ(set_text.find(secret), std::string::npos) << secret;

    Json stored = stored_settings();
    EXPECT_EQ(stored["codexAppThreadIdBadge"], true);
    EXPECT_EQ(stored["relayApiKey"], relay_key);
    EXPECT_EQ(Json::parse(stored["relayProfiles"][0]["authContents"].get<std::string>())["OPENAI_API_KEY"], key);
    EXPECT_NE(stored["relayProfiles"][0]["configContents"].get<std::string>().find(bearer), std::string::npos);
}

// Frames inside the app's page (one of the page's own origin, one sandboxed)
// call the binding directly: none of their calls reaches a hook, while the
// main frame's call still does.
TEST_F(BridgeChromium, AFramesCallIsRefused) {
    std::string frame = "<script>setInterval(() => { try { window.codexSessionDeleteV2(JSON.stringify({id: '1', "
                        "path: '/delete', payload: {session_id: 'from-frame'}})); } catch (e) {} }, 100);</script>";
    std::string page = "data:text/html,<title>ChatGPT</title><body><iframe srcdoc=\"" + frame +
                       "\"></iframe><iframe sandbox='allow-scripts' srcdoc=\"" + frame + "\"></iframe></body>";
    start(page, {"--disable-features=IsolateOrigins,site-per-process,IsolateSandboxedIframes",
                 "--disable-site-isolation-trials"});
    std::this_thread::sleep_for(800ms);
    call({{"main", "/delete", "{session_id: 'from-main'}"}});
    EXPECT_EQ(answer("main")["answer"]["session_id"], "from-main");
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(threads_->m);
        ASSERT_EQ(threads_->deletes.size(), 1u);
        EXPECT_EQ(threads_->deletes[0].session_id, "from-main");
    }
    EXPECT_NE(log().find("devtools.binding_call_refused"), std::string::npos) << "the frames' calls did not arrive at all";
}

}  // namespace
}  // namespace vv::app
