#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "async/runtime.h"
#include "async/timer.h"
#include "http/awaitable.h"
#include "http/client.h"
#include "devtools/targets.h"
#include "testlib/fixtures.h"
#include "devtools/chromium.h"
#include "devtools/scripted_peers.h"

namespace vv::devtools {
namespace {

using testlib::http_answer;
using testlib::ScriptedHttp;

struct DecodeCase {
    const char* name;
    std::string body;
    bool ok;
    std::string error_part;  // in the error text, or in nothing when ok
};

TEST(CdpTargetsDecode, AcceptsTheDocumentedFormsAndRejectsTheRest) {
    const DecodeCase cases[] = {
        {"empty list", " [ ]\n", true, ""},
        {"extra keys of any type", R"([{"id":"A","type":"page","title":"t","url":"u","webSocketDebuggerUrl":"ws://x","devtoolsFrontendUrl":{},"n":1,"b":true}])", true, ""},
        {"null websocket", R"([{"id":"A","type":"page","webSocketDebuggerUrl":null}])", true, ""},
        {"array of two", R"([["A","page"]])", true, ""},
        {"array of five", R"([["A","page","t","u","ws://x"]])", true, ""},
        {"missing id", R"([{"type":"page"}])", false, "missing field `id`"},
        {"id twice", R"([{"id":"A","id":"B","type":"page"}])", false, "duplicate field `id`"},
        {"null title", R"([{"id":"A","type":"page","title":null}])", false, "invalid type"},
        {"array of one", R"([["A"]])", false, "struct CdpTarget with 5 elements"},
        {"array of six", R"([["A","page","t","u","w","x"]])", false, "invalid length 6"},
        {"string element", R"(["A"])", false, "struct CdpTarget"},
        {"object body", R"({"id":"A"})", false, "invalid type"},
        {"text after the array", R"([] x)", false, ""},
        {"one bad element spoils all", R"([{"id":"A","type":"page"},{"id":1,"type":"page"}])", false, "invalid type"},
    };
    for (const auto& c : cases) {
        auto r = cdp_targets_decode(c.body);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!r && !c.error_part.empty()) {
            EXPECT_NE(r.error().chain_text().find(c.error_part), std::string::npos) << c.name << ": " << r.error().chain_text();
        }
    }
    auto kept = cdp_targets_decode(R"([{"id":"A","type":"page","webSocketDebuggerUrl":null},{"id":"B","type":"iframe"},["C","page","t"]])");
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 3u);
    EXPECT_FALSE((*kept)[0].webSocketDebuggerUrl);
    EXPECT_EQ((*kept)[1].type, "iframe");
    EXPECT_EQ((*kept)[2].title, "t");
    EXPECT_EQ((*kept)[2].url, "");
}

TEST(CdpTargetsDecode, WebsocketUrlOnlyWhenLoopbackOnTheQueriedPort) {
    struct Case {
        const char* url;
        bool trusted;
    } cases[] = {
        {"ws://127.0.0.1:9229/devtools/page/A", true},
        {"ws://[::1]:9229/devtools/page/A", true},
        {"ws://localhost:9229/devtools/page/A", true},
        {"ws://127.0.0.1:9230/devtools/page/A", false},
        {"ws://10.0.0.5:9229/devtools/page/A", false},
        {"ws://evil.example:9229/devtools/page/A", false},
        {"ws://user:pw@127.0.0.1:9229/devtools/page/A", false},
        {"wss://127.0.0.1:9229/devtools/page/A", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cdp_websocket_url_trusted(c.url, 9229), c.trusted) << c.url;
}

CdpTarget page(std::string title, std::string url, std::optional<std::string> ws = "ws://127.0.0.1:1/p",
               std::string type = "page") {
    return CdpTarget{"id-" + title, std::move(type), std::move(title), std::move(url), std::move(ws)};
}

TEST(CdpTargetChoice, TestsOfOnePage) {
    EXPECT_TRUE(is_avatar_overlay_target(page("", "app://-/index.html?initialRoute=%2Favatar-overlay")));
    EXPECT_TRUE(is_avatar_overlay_target(page("", "app://-/index.html?initialRoute=/avatar-overlay")));
    EXPECT_FALSE(is_avatar_overlay_target(page("", "app://-/index.html#/avatar-overlay")));
    EXPECT_FALSE(is_avatar_overlay_target(page("", "app://-/index.html?initialRoute=%2Favatar-overlay", std::nullopt)));
    EXPECT_FALSE(is_avatar_overlay_target(page("", "app://-/index.html?initialRoute=%2Favatar-overlay", "")));
    EXPECT_TRUE(is_chat_titled_page("\u00a0ChatGPT\u3000", "data:text/html,x"));
    EXPECT_TRUE(is_chat_titled_page("ChatGPT", "https://chatgpt.com/c/1"));
    EXPECT_FALSE(is_chat_titled_page("ChatGPT", "https://chatgpt.com?x=1"));
    EXPECT_FALSE(is_chat_titled_page("ChatGPT Plus", "data:text/html,x"));
    EXPECT_TRUE(is_codex_page_candidate(page("x", "HTTP://X/CODEX")));
    EXPECT_FALSE(is_codex_page_candidate(page("Codex", "app://-/index.html", "ws://x", "Page")));
    EXPECT_FALSE(is_codex_page_candidate(page("Codex", "app://-/index.html", "ws://x", " page")));
    EXPECT_TRUE(is_codex_page_candidate(page("", "  APP://-/INDEX.HTML  ")));
}

TEST(CdpTargetChoice, TheAppsOwnPageIsChosenAndForeignPagesNever) {
    struct Case {
        const char* name;
        std::vector<CdpTarget> targets;
        std::string codex;    // the id chosen, or "" for the error
        std::string lenient;  // the same for the lenient pick
    };
    const auto overlay = page("overlay", "app://-/index.html?initialRoute=%2Favatar-overlay");
    const auto main = page("main", "app://-/index.html");
    const Case cases[] = {
        {"overlay first, main second", {overlay, main}, "id-main", "id-main"},
        {"only the overlay", {overlay}, "", "id-overlay"},
        {"the earlier of two", {page("Codex", "app://-/index.html?a"), main}, "id-Codex", "id-Codex"},
        {"no websocket", {page("Codex", "app://-/index.html", std::nullopt), page("b", "app://-/index.html", "")}, "", ""},
        {"plain http loopback titled Codex", {page("Codex", "http://127.0.0.1:5173/")}, "", "id-Codex"},
        {"foreign https page whose title says codex", {page("Codex docs", "https://evil.example/codex")}, "", "id-Codex docs"},
        {"foreign https page that borrows the origin as a prefix", {page("ChatGPT", "https://chatgpt.com.evil.example/")}, "", "id-ChatGPT"},
        {"chat origin with a path", {page("ChatGPT", "https://chatgpt.com/c/1")}, "id-ChatGPT", "id-ChatGPT"},
        {"former chat origin", {page("Codex", "https://chat.openai.com/")}, "id-Codex", "id-Codex"},
        {"data URL titled as the chat product", {page(" ChatGPT ", "data:text/html,<title>ChatGPT</title>")}, "id- ChatGPT ", "id- ChatGPT "},
        {"data URL with a longer title", {page("ChatGPT codex", "data:text/html,x")}, "", "id-ChatGPT codex"},
        {"app page in capitals between spaces", {page("x", " APP://-/INDEX.HTML ")}, "id-x", "id-x"},
        {"an app page of another path", {page("x", "app://-/other.html?codex")}, "", "id-x"},
        {"a page without any sign falls back leniently", {page("blank", "about:blank")}, "", "id-blank"},
        {"empty list", {}, "", ""},
    };
    for (const auto& c : cases) {
        auto codex = pick_injectable_codex_target(c.targets);
        auto lenient = pick_injectable_target(c.targets);
        EXPECT_EQ(codex ? codex->id : "", c.codex) << c.name;
        EXPECT_EQ(lenient ? lenient->id : "", c.lenient) << c.name;
        if (!codex) {
            EXPECT_EQ(codex.error().message(), "No injectable Codex page target found") << c.name;
        }
        if (!lenient) {
            EXPECT_EQ(lenient.error().message(), "No injectable page target found") << c.name;
        }
    }
}

class CdpListTargets : public ::testing::Test {
protected:
    testlib::ScopedHome home_;
    async::Runtime rt_{async::RuntimeOptions{2, 2}};
    Result<std::vector<CdpTarget>> list(std::uint16_t port) { return rt_.block_on_for_tests(cdp_list_targets(port)); }
};

TEST_F(CdpListTargets, AnswersOfAFakeEndpoint) {
    {
        ScriptedHttp empty(http_answer(200, "[]"));
        auto r = list(empty.port());
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->empty());
    }
    // A status error names its class: 4xx the client's, 5xx the server's.
    struct StatusCase {
        int status;
        const char* described;
    };
    for (const StatusCase& c : {StatusCase{404, "HTTP status client error (404 Not Found)"},
                                StatusCase{503, "HTTP status server error (503 Service Unavailable)"}}) {
        ScriptedHttp failing(http_answer(c.status, "no"));
        auto r = list(failing.port());
        ASSERT_FALSE(r);
        const std::string& m = r.error().message();
        std::string v4 = "http://127.0.0.1:" + std::to_string(failing.port()) + "/json: CDP target query failed";
        std::string v6 = "http://[::1]:" + std::to_string(failing.port()) + "/json: failed to query CDP targets";
        EXPECT_TRUE(m.starts_with("failed to query CDP targets on loopback addresses: " + v4)) << m;
        EXPECT_NE(m.find(c.described), std::string::npos) << m;
        EXPECT_NE(m.find("; " + v6), std::string::npos) << m;
    }
    {
        ScriptedHttp html(http_answer(200, "<html>DevTools</html>"));
        auto r = list(html.port());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("/json: failed to deserialize CDP targets: "), std::string::npos);
    }
}

TEST_F(CdpListTargets, WebsocketUrlsElsewhereAreDropped) {
    // Bind first, then answer with the bound port in the URLs.
    boost::asio::io_context io;
    testlib::tcp::acceptor reserve(io, testlib::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t p = reserve.local_endpoint().port();
    reserve.close();
    std::string ps = std::to_string(p);
    std::string body = "[{\"id\":\"A\",\"type\":\"page\",\"webSocketDebuggerUrl\":\"ws://10.1.1.1:" + ps + "/devtools/page/A\"},"
                       "{\"id\":\"B\",\"type\":\"page\",\"webSocketDebuggerUrl\":\"ws://127.0.0.1:1/devtools/page/B\"},"
                       "{\"id\":\"C\",\"type\":\"page\",\"webSocketDebuggerUrl\":\"ws://127.0.0.1:" + ps + "/devtools/page/C\"}]";
    // Served on the reserved port by a tiny acceptor of its own.
    testlib::tcp::acceptor acc(io, testlib::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), p));
    std::thread server([&] {
        testlib::tcp::socket s(io);
        acc.accept(s);
        char buf[2048];
        boost::system::error_code ec;
        s.read_some(boost::asio::buffer(buf), ec);
        boost::asio::write(s, boost::asio::buffer(http_answer(200, body)), ec);
        s.shutdown(testlib::tcp::socket::shutdown_both, ec);
    });
    auto r = list(p);
    server.join();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_FALSE((*r)[0].webSocketDebuggerUrl);
    EXPECT_FALSE((*r)[1].webSocketDebuggerUrl);
    ASSERT_TRUE((*r)[2].webSocketDebuggerUrl);
    EXPECT_EQ(*(*r)[2].webSocketDebuggerUrl, "ws://127.0.0.1:" + ps + "/devtools/page/C");
}

TEST_F(CdpListTargets, ASilentEndpointFailsWithinItsTimeLimit) {
    ScriptedHttp silent("");
    auto started = std::chrono::steady_clock::now();
    auto r = list(silent.port());
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    const std::string& message = r.error().message();
    EXPECT_NE(message.find("failed to query CDP targets"), std::string::npos);
    // The endpoint never answers: the query's own limit ended the wait on it.
    // (The time-out names the time it took, not the limit.)
    EXPECT_TRUE(std::regex_search(
        message, std::regex(fmt::format(R"(http://127\.0\.0\.1:{}/json: failed to query CDP targets: Operation timed out after \d+ milliseconds)",
                                        silent.port()))))
        << message;
    EXPECT_GE(took, std::chrono::milliseconds(2900));
}

TEST_F(CdpListTargets, TheIpv6LoopbackAnswersWhenIpv4Refuses) {
    std::unique_ptr<ScriptedHttp> v6;
    try {
        v6 = std::make_unique<ScriptedHttp>(http_answer(200, R"([{"id":"six","type":"page"}])"), "::1");
    } catch (...) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    auto r = list(v6->port());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].id, "six");
}

TEST_F(CdpListTargets, ProxyVariablesAreIgnored) {
    testlib::ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
    testlib::ScopedEnv proxy2("HTTP_PROXY", "http://127.0.0.1:1");
    ScriptedHttp empty(http_answer(200, "[]"));
    auto r = list(empty.port());
    EXPECT_TRUE(r) << r.error().message();
}

TEST_F(CdpListTargets, OnlyTheGivenPortIsAskedWhateverTheTestInstanceSays) {
    // The launch hands over the port the app was started with; the instance's
    // own port (here the broken description's 9239) may belong to anyone.
    ScriptedHttp empty(http_answer(200, "[]"));
    testlib::ScopedEnv instance("VANDREL_TEST_INSTANCE_ROOT", (home_.path() / "instance").string());
    testlib::write_text(home_.path() / "instance" / "codex-instance.json", "{broken");
    auto r = rt_.block_on_for_tests(cdp_list_targets(empty.port()));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
}

TEST_F(CdpListTargets, ChromiumsListAndTheChoiceAmongItsPages) {
    ScriptedHttp codex_page(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<title>Codex</title>local page");
    testlib::Chromium chromium("data:text/html,<title>ChatGPT</title><body>app</body>");
    // A second page over DevTools: a plain http page on the loopback titled Codex.
    auto opened = rt_.block_on_for_tests([](std::uint16_t port, std::string url) -> Task<Result<std::vector<CdpTarget>>> {
        http::ClientConfig cfg;
        cfg.proxy_mode = http::ProxyMode::None;
        auto client = http::Client::build(cfg);
        http::Request put("PUT", fmt::format("http://127.0.0.1:{}/json/new?{}", port, url));
        put.timeout = std::chrono::seconds(5);
        auto ex = client->send(std::move(put));
        auto head = co_await http::async_head(ex);
        if (head) (void)co_await http::async_body(ex, 1 << 20);
        // Pages load their titles in their own time on a busy machine: list
        // again until the choice can be made, within a bound.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (;;) {
            co_await async::sleep_for(std::chrono::milliseconds(200));
            auto list = co_await cdp_list_targets(port);
            if (!list || pick_injectable_codex_target(*list) || std::chrono::steady_clock::now() > deadline) co_return list;
        }
    }(chromium.port(), "http://127.0.0.1:" + std::to_string(codex_page.port()) + "/"));
    ASSERT_TRUE(opened) << opened.error().message();
    std::vector<CdpTarget> pages;
    for (const auto& t : *opened)
        if (t.type == "page") pages.push_back(t);
    ASSERT_GE(pages.size(), 2u);
    for (const auto& t : pages) ASSERT_TRUE(t.webSocketDebuggerUrl) << t.url;
    auto chosen = pick_injectable_codex_target(*opened);
    ASSERT_TRUE(chosen) << chosen.error().message();
    EXPECT_TRUE(chosen->url.starts_with("data:text/html")) << chosen->url;
}

}  // namespace
}  // namespace vv::devtools
