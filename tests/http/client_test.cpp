#include "http/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <filesystem>

#include <fmt/format.h>
#include <future>
#include <thread>

#include "http/awaitable.h"
#include "http/fake_peers.h"
#include "http/status.h"
#include "http/transfer.h"
#include "http/url.h"
#include "proxy/fake_relay.h"
#include "testlib/fixtures.h"

namespace vv::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

testlib::FakePeers& peers() {
    static testlib::FakePeers* p = new testlib::FakePeers();
    return *p;
}

// Config with a few fields set (designated initialisers would warn about the rest).
template <class F>
ClientConfig cfg(F set) {
    ClientConfig c;
    set(c);
    return c;
}

Client client(ClientConfig c = ClientConfig()) {
    if (c.user_agent.empty()) c.user_agent = "vv-client-test";
    auto r = Client::build(std::move(c));
    EXPECT_TRUE(r) << r.error().chain_text();
    return *r;
}

struct Fetched {
    int status = 0;
    std::string body;
    ResponseHead head;
};

HttpResult<Fetched> fetch(const Client& c, Request r) {
    auto ex = c.send(std::move(r));
    auto head = wait_head(ex, 20s);
    if (!head) return std::unexpected(head.error());
    auto body = wait_body_for_tests(ex, 16 << 20, 20s);
    if (!body) return std::unexpected(body.error());
    return Fetched{head->status, *body, *head};
}

std::string read_ca() { return testlib::read_text(peers().ca_path()); }

TEST(HttpClient, SendsHeadersBodyAndUserAgent) {
    auto c = client(cfg([](auto& c) { c.user_agent = "VerorirOveruz/Test"; }));
    Request r("POST", peers().http_base() + "/echo?x=1");
    r.set_header("Content-Type", "application/json").set_header("X-One", "a\tb").bearer(" tok");
    r.body = R"({"apiKeyId":7})";
    auto f = fetch(c, std::move(r));
    ASSERT_TRUE(f) << f.error().error.chain_text();
    EXPECT_EQ(f->status, 200);
    auto echo = json::parse(f->body);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["url"], "/echo?x=1");
    EXPECT_EQ(echo["headers"]["user-agent"], "VerorirOveruz/Test");
    EXPECT_EQ(echo["headers"]["authorization"], "Bearer  tok");
    EXPECT_EQ(echo["headers"]["x-one"], "a\tb");
    EXPECT_EQ(echo["headers"]["content-type"], "application/json");
    EXPECT_EQ(echo["body"], R"({"apiKeyId":7})");
    EXPECT_FALSE(echo["headers"].contains("expect"));
    EXPECT_EQ(f->head.header("CONTENT-TYPE"), "application/json");
}

TEST(HttpClient, EmptyPostHasNoContentType) {
    auto f = fetch(client(), Request("POST", peers().http_base() + "/echo"));
    ASSERT_TRUE(f);
    auto echo = json::parse(f->body);
    EXPECT_EQ(echo["headers"]["content-length"], "0");
    EXPECT_FALSE(echo["headers"].contains("content-type"));
}

TEST(HttpClient, RefusesUnsafeRequestsBeforeSending) {
    peers().reset();
    for (std::string v : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3),
                          std::string("\x7f")}) {
        Request r("GET", peers().http_base() + "/echo");
        r.set_header("Authorization", v, true);
        auto ex = client().send(std::move(r));
        auto head = wait_head(ex, 5s);
        ASSERT_FALSE(head);
        EXPECT_EQ(head.error().kind, FailureKind::InvalidRequest);
    }
    for (auto [method, url] : {std::pair{"GET", "ftp://127.0.0.1/x"}, {"GET", "not a url"}, {"GE T", "http://127.0.0.1/"}}) {
        auto ex = client().send(Request(method, url));
        auto head = wait_head(ex, 5s);
        ASSERT_FALSE(head) << url;
        EXPECT_EQ(head.error().kind, FailureKind::InvalidRequest) << url;
    }
    EXPECT_TRUE(peers().requests().empty());
}

TEST(HttpClient, BuildRefusesBadSettings) {
    EXPECT_FALSE(Client::build(cfg([](auto& c) { c.user_agent = "bad\nagent"; })));
    EXPECT_FALSE(Client::build(cfg([](auto& c) { c.extra_root_pems = {"not a certificate"}; })));
    for (const char* proxy : {"::nope", "socks5://h:1"})
        EXPECT_FALSE(Client::build(cfg([&](auto& c) {
            c.proxy_mode = ProxyMode::Explicit;
            c.https_proxy = ProxySettings{proxy, "", ""};
        })));
    EXPECT_TRUE(Client::build(cfg([](auto& c) { c.extra_root_pems = {read_ca()}; })));
}

TEST(HttpClient, StreamsChunksUnderBackPressure) {
    // The transfer pauses while the reader is slow; every byte still arrives,
    // in order.
    auto c = client();
    auto ex = c.send(Request("GET", peers().http_base() + "/stream?chunks=400&size=1000"));
    auto head = wait_head(ex, 10s);
    ASSERT_TRUE(head);
    size_t total = 0, chunks = 0;
    std::string expected_prefix(1000, 'a');
    std::string got;
    while (true) {
        auto chunk = wait_chunk(ex, 10s);
        ASSERT_TRUE(chunk) << chunk.error().error.chain_text();
        if (!*chunk) break;
        total += (*chunk)->size();
        if (got.size() < 1000) got += **chunk;
        if (++chunks % 50 == 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(total, 400000u);
    EXPECT_EQ(got.substr(0, 1000), expected_prefix);
}

TEST(HttpClient, BoundedWholeBodyRead) {
    auto ex = client().send(Request("GET", peers().http_base() + "/stream?chunks=10&size=1000"));
    ASSERT_TRUE(wait_head(ex, 10s));
    auto body = wait_body_for_tests(ex, 5000, 10s);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, FailureKind::BodyTooLarge);
}

TEST(HttpClient, TimeLimits) {
    // The peer answers after 3 s, and no other limit of the client is as
    // short: a time-out, whenever it comes, is the head limit's.
    Request head_limited("GET", peers().http_base() + "/slow?ms=3000");
    head_limited.head_timeout = 200ms;
    auto ex = client().send(std::move(head_limited));
    auto head = wait_head(ex, 10s);
    ASSERT_FALSE(head);
    EXPECT_TRUE(head.error().is_timeout());

    Request total_limited("GET", peers().http_base() + "/slow?ms=3000");
    total_limited.timeout = 300ms;
    auto ex2 = client().send(std::move(total_limited));
    auto head2 = wait_head(ex2, 10s);
    ASSERT_FALSE(head2);
    EXPECT_TRUE(head2.error().is_timeout());

    // Connecting to a closed port is a connection failure, not a time-out.
    auto ex3 = client(cfg([](auto& c) { c.connect_timeout = 2s; })).send(Request("GET", "http://127.0.0.1:1/"));
    auto head3 = wait_head(ex3, 10s);
    ASSERT_FALSE(head3);
    EXPECT_EQ(head3.error().kind, FailureKind::Connect);
}

TEST(HttpClient, RedirectPolicy) {
    peers().reset();
    std::string target = peers().http_base() + "/echo";
    std::string redirect = peers().http_base() + "/redirect?code=307&to=" + form_urlencode(target);

    auto none = fetch(client(), Request("GET", redirect));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 307);

    auto follow = client(cfg([](auto& c) { c.max_redirects = 10; }));
    auto followed = fetch(follow, Request("GET", redirect));
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->head.url, target);

    // Credentials are never carried over a redirect: such a request is not redirected.
    peers().reset();
    Request with_token("GET", redirect);
    with_token.bearer("secret-token");
    auto kept = fetch(follow, std::move(with_token));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 307);
    for (auto& r : peers().requests()) EXPECT_NE(r["url"], "/echo");

    // An endless chain ends after the limit.
    std::string loop = peers().http_base() + "/redirect?code=302&to=" +
                       form_urlencode(peers().http_base() + "/redirect?code=302&to=" + form_urlencode("/redirect?code=302&to=%2Fredirect"));
    auto chain = client(cfg([](auto& c) { c.max_redirects = 2; }));
    auto looped = fetch(chain, Request("GET", loop));
    ASSERT_FALSE(looped);
}

TEST(HttpClient, VerifiesTlsAndTrustsExtraRoots) {
    auto untrusted = fetch(client(), Request("GET", peers().https_base() + "/echo"));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, FailureKind::Connect);

    auto trusted = fetch(client(cfg([](auto& c) { c.extra_root_pems = {read_ca()}; })), Request("GET", peers().https_base() + "/echo"));
    ASSERT_TRUE(trusted) << trusted.error().error.chain_text();
    EXPECT_EQ(trusted->status, 200);

    // The certificate names localhost, not this address's other name.
    auto wrong_name =
        fetch(client(cfg([](auto& c) { c.extra_root_pems = {read_ca()}; })),
              Request("GET", "https://localhost.localdomain:" + std::to_string(peers().https_port()) + "/echo"));
    EXPECT_FALSE(wrong_name);
}

ClientConfig proxied(std::string password) {
    return cfg([&](auto& c) {
        c.user_agent = "vv-proxy-test";
        c.connect_timeout = 10s;
        c.proxy_mode = ProxyMode::Explicit;
        c.https_proxy = ProxySettings{peers().proxy_url(), peers().proxy_user(), std::move(password)};
        c.extra_root_pems = {read_ca()};
    });
}

// A root trusted for the proxy connection alone does not vouch for the host
// behind the proxy: that one is checked against the system's roots only.
TEST(HttpClient, ProxyOnlyRootsDoNotVouchForTheUpstream) {
    peers().reset();
    auto c = client(cfg([](auto& c) {
        c.user_agent = "vv-proxy-test";
        c.connect_timeout = 10s;
        c.proxy_mode = ProxyMode::Explicit;
        c.https_proxy = ProxySettings{peers().proxy_url(), peers().proxy_user(), peers().proxy_pass()};
        c.proxy_root_pems = {read_ca()};
    }));
    auto refused = fetch(c, Request("GET", "https://api-a.test/echo"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FailureKind::Connect);
    // The tunnel itself was set up: the proxy's certificate was accepted.
    auto connects = peers().connects();
    ASSERT_EQ(connects.size(), 1u) << connects.dump();
    EXPECT_EQ(connects[0]["authorized"], true);
    EXPECT_TRUE(peers().requests().empty());
    EXPECT_FALSE(Client::build(cfg([](auto& c) { c.proxy_root_pems = {"not a certificate"}; })));
}

TEST(HttpClient, HttpsThroughConnectProxyWithBasicCredentials) {
    peers().reset();
    auto c = client(proxied(peers().proxy_pass()));
    auto first = fetch(c, Request("GET", "https://api-a.test/echo"));
    ASSERT_TRUE(first) << first.error().error.chain_text();
    EXPECT_EQ(first->status, 200);
    auto second = fetch(c, Request("GET", "https://api-a.test/echo"));
    ASSERT_TRUE(second);
    auto connects = peers().connects();
    ASSERT_EQ(connects.size(), 1u) << connects.dump();  // the tunnel was kept and reused
    EXPECT_EQ(connects[0]["target"], "api-a.test:443");
    EXPECT_EQ(connects[0]["authorized"], true);
    auto reqs = peers().requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["kind"], "https");
    EXPECT_EQ(reqs[0]["conn"], reqs[1]["conn"]);
    // The proxy's credentials never reach the target.
    EXPECT_FALSE(reqs[0]["headers"].contains("proxy-authorization"));

    peers().reset();
    auto refused = fetch(client(proxied("wrong-password")), Request("GET", "https://api-a.test/echo"));
    ASSERT_FALSE(refused);
    auto denied = peers().connects();
    ASSERT_FALSE(denied.empty());
    EXPECT_EQ(denied[0]["authorized"], false);
    EXPECT_TRUE(peers().requests().empty());
}

TEST(HttpClient, ExplicitProxyServesHttpsOnly) {
    // A plain-HTTP request of a proxied client goes direct.
    peers().reset();
    auto f = fetch(client(proxied(peers().proxy_pass())), Request("GET", peers().http_base() + "/echo"));
    ASSERT_TRUE(f);
    EXPECT_TRUE(peers().connects().empty());
}

TEST(HttpClient, SystemProxySettings) {
    testlib::ScopedEnv http_proxy("HTTP_PROXY", "http://127.0.0.1:1");
    testlib::ScopedEnv lower("http_proxy", std::nullopt);
    testlib::ScopedEnv all("ALL_PROXY", std::nullopt);
    testlib::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
    std::string url = peers().http_base() + "/echo";
    EXPECT_FALSE(fetch(client(cfg([](auto& c) { c.proxy_mode = ProxyMode::System; })), Request("GET", url)));
    EXPECT_TRUE(fetch(client(cfg([](auto& c) { c.proxy_mode = ProxyMode::None; })), Request("GET", url)));
    testlib::ScopedEnv bypass("NO_PROXY", "127.0.0.1");
    EXPECT_TRUE(fetch(client(cfg([](auto& c) { c.proxy_mode = ProxyMode::System; })), Request("GET", url)));
}

TEST(HttpClient, ReusesConnectionsPerClientOnly) {
    peers().reset();
    auto a = client();
    auto b = client();
    ASSERT_TRUE(fetch(a, Request("GET", peers().http_base() + "/echo")));
    ASSERT_TRUE(fetch(a, Request("GET", peers().http_base() + "/echo")));
    ASSERT_TRUE(fetch(b, Request("GET", peers().http_base() + "/echo")));
    auto reqs = peers().requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0]["conn"], reqs[1]["conn"]);
    EXPECT_NE(reqs[0]["conn"], reqs[2]["conn"]);
    Client copy = a;
    EXPECT_TRUE(copy.same_pool(a));
    EXPECT_FALSE(b.same_pool(a));
}

TEST(HttpClient, AwaitedFromCoroutinesAndCancelledByATimer) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto c = client();
    std::string url = peers().http_base() + "/stream?chunks=50&size=100&delay=2";
    auto reader = [&]() -> asio::awaitable<size_t> {
        auto ex = c.send(Request("GET", url));
        auto head = co_await async_head(ex);
        if (!head || head->status != 200) co_return 0;
        auto body = co_await async_body(ex, 1 << 20);
        co_return body ? body->size() : 0;
    };
    auto f = asio::co_spawn(io, reader(), asio::use_future);
    // The slow head loses against a short timer, which abandons the exchange.
    auto slow = [&]() -> asio::awaitable<bool> {
        auto ex = c.send(Request("GET", peers().http_base() + "/slow?ms=5000"));
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        auto r = co_await (async_head(ex) || timer.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
    };
    auto g = asio::co_spawn(io, slow(), asio::use_future);
    std::thread t1([&] { io.run(); });
    std::thread t2([&] { io.run(); });
    t1.join();
    t2.join();
    EXPECT_EQ(f.get(), 5000u);
    EXPECT_TRUE(g.get());
}

TEST(HttpClient, ChunksQueuedBeforeTheReaderComesAreEachTakenOnce) {
    // The reader comes late and finds the body waiting: it takes the queued
    // chunks without waiting for the network thread, none lost or repeated.
    namespace asio = boost::asio;
    asio::io_context io;
    auto c = client();
    auto reader = [&]() -> asio::awaitable<std::string> {
        auto ex = c.send(Request("GET", peers().http_base() + "/stream?chunks=400&size=1000"));
        auto head = co_await async_head(ex);
        if (!head || head->status != 200) co_return "no head";
        asio::steady_timer late(co_await asio::this_coro::executor, 300ms);
        co_await late.async_wait(asio::use_awaitable);
        std::string body;
        for (;;) {
            auto chunk = co_await async_chunk(ex);
            if (!chunk) co_return chunk.error().error.chain_text();
            if (!*chunk) co_return body;
            body += **chunk;
        }
    };
    auto f = asio::co_spawn(io, reader(), asio::use_future);
    io.run();
    std::string expected;
    for (int i = 0; i < 400; ++i) expected += std::string(1000, char('a' + i % 26));
    std::string body = f.get();
    EXPECT_EQ(body.size(), expected.size()) << body.substr(0, 200);
    EXPECT_TRUE(body == expected) << "the chunks came out of order";
}

TEST(HttpStatus, Texts) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(502), "502 Bad Gateway");
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace vv::http

#include "async/runtime.h"
#include "async/spawn.h"

namespace vv::http {
namespace {

TEST(HttpClient, AnswerAfterTheRuntimeHasGoneIsHarmless) {
    auto c = client();
    std::atomic<bool> started{false};
    {
        async::Runtime rt;
        async::spawn("slow-head", [&]() -> async::Task<void> {
            auto ex = c.send(Request("GET", peers().http_base() + "/slow?ms=400"));
            started = true;
            auto head = co_await async_head(ex);
            (void)head;
        });
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The answer arrives now, with its coroutine's runtime shut down.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto after = fetch(c, Request("GET", peers().http_base() + "/echo"));
    EXPECT_TRUE(after);
}

}  // namespace
}  // namespace vv::http

namespace vv::http {
namespace {

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A body many times a socket buffer goes out whole, whether the transfer runs
// on a blocking waiter's own loop or on the runtime's: the loop keeps libcurl
// writing while the socket takes more.
TEST(HttpClient, SendsLargeBodiesWhole) {
    std::string body(8 << 20, 'x');
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = char('a' + (i / 4096) % 26);
    auto post = [&] {
        Request r("POST", peers().http_base() + "/echo");
        r.set_header("Content-Type", "text/plain");
        r.body = body;
        return r;
    };
    auto echoed = [&](const HttpResult<Fetched>& f) {
        if (!f) return f.error().error.chain_text();
        auto echo = json::parse(f->body);
        return echo["body"] == body ? std::string("same") : std::string("different");
    };
    peers().reset();
    EXPECT_EQ(echoed(fetch(client(), post())), "same") << "blocking wait";
    // A body held elsewhere goes out as it is; the request's own text is
    // not sent beside it.
    {
        auto held = std::make_shared<const std::string>(body);
        Request r = post();
        r.body = "not this";
        r.shared_body = *held;
        r.body_owner = std::move(held);
        EXPECT_EQ(echoed(fetch(client(), std::move(r))), "same") << "shared body";
    }
    {
        async::Runtime rt;
        auto c = client();
        auto awaited = rt.block_on_for_tests([&]() -> async::Task<HttpResult<Fetched>> {
            auto ex = c.send(post());
            auto head = co_await async_head(ex);
            if (!head) co_return std::unexpected(head.error());
            auto text = co_await async_body(ex, 64 << 20);
            if (!text) co_return std::unexpected(text.error());
            co_return Fetched{head->status, *text, *head};
        }());
        EXPECT_EQ(echoed(awaited), "same") << "awaited on the runtime";
    }
    peers().reset();
}

// The transfer runs on the runtime's own threads: streaming a body starts no
// thread besides them.
TEST(HttpClient, RunsOnTheRuntimeWithoutAThreadOfItsOwn) {
    async::Runtime rt;
    auto c = client();
    const std::size_t before = thread_count();
    auto during = rt.block_on_for_tests([&]() -> async::Task<std::size_t> {
        auto ex = c.send(Request("GET", peers().http_base() + "/stream?chunks=200&size=1000&delay=1"));
        auto head = co_await async_head(ex);
        if (!head) co_return 0;
        auto first = co_await async_chunk(ex);
        if (!first || !*first) co_return 0;
        const std::size_t seen = thread_count();
        auto rest = co_await async_body(ex, 1 << 20);
        co_return rest ? seen : 0;
    }());
    EXPECT_EQ(during, before);
}

}  // namespace
}  // namespace vv::http

namespace vv::http {
namespace {

// Answers come decoded, under a head that names neither the coding nor the
// encoded length, streamed or whole; the client offers gzip at least. A
// coding it cannot decode fails the body instead of handing over bytes no
// reader can use.
TEST(HttpClient, DecodesTheCodingsItOffers) {
    auto echo = fetch(client(), Request("GET", peers().http_base() + "/echo"));
    ASSERT_TRUE(echo);
    const std::string offered = json::parse(echo->body)["headers"].value("accept-encoding", "");
    EXPECT_NE(offered.find("gzip"), std::string::npos) << offered;
    std::string expected;
    for (int i = 0; i < 5; ++i) expected += "data: " + std::to_string(i) + " " + std::string(200, 'z') + "\n\n";
    for (std::string coding : {"gzip", "deflate", "br"}) {
        if (offered.find(coding) == std::string::npos) continue;  // br only when libcurl has it
        for (std::string whole : {"", "&whole=1"}) {
            auto f = fetch(client(), Request("GET", peers().http_base() + "/encoded?coding=" + coding + whole));
            ASSERT_TRUE(f) << coding << whole << ": " << f.error().error.chain_text();
            EXPECT_EQ(f->body, expected) << coding << whole;
            EXPECT_FALSE(f->head.header("Content-Encoding")) << coding << whole;
            EXPECT_FALSE(f->head.header("Content-Length")) << coding << whole;
        }
    }
    EXPECT_FALSE(fetch(client(), Request("GET", peers().http_base() + "/encoded?coding=x-unknown")));
}

}  // namespace
}  // namespace vv::http

namespace vv::http {
namespace {

// A body in the zlib form of the deflate coding, in stored (uncompressed)
// blocks: what a relay answering `Content-Encoding: deflate` may send.
std::string deflate_stored(std::string_view body) {
    constexpr std::size_t kStoredBlockBytes = 65535;  // the most one stored block holds
    std::string out = "\x78\x01";
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : body) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(kStoredBlockBytes, body.size() - at);
        const bool last = at + n == body.size();
        out += char(last ? 1 : 0);
        for (std::uint16_t v : {std::uint16_t(n), std::uint16_t(~n)}) {
            out += char(v & 0xFF);
            out += char(v >> 8);
        }
        out += body.substr(at, n);
        at += n;
    } while (at < body.size());
    for (std::uint32_t v : {b, a}) {
        out += char(v >> 8);
        out += char(v & 0xFF);
    }
    return out;
}

// A reader that comes late gets every byte of the body in its order, while
// the client holds no more of it than its queue's bound, however much the
// socket holds: a few events that came in one read; more than the bound,
// written at once, so that the transfer is refused deliveries (libcurl keeps
// them and hands them over again, merged) and resumes, and the body ends
// while it is paused; the same through a content coding libcurl decodes.
TEST(HttpClient, ASlowReaderGetsEveryByteInOrderWithinTheQueueBound) {
    struct Case {
        const char* name;
        int pieces;
        std::size_t (*size)(int);
        bool deflated = false;
    };
    const Case cases[] = {
        {"a few events in one read", 5, [](int i) { return std::size_t(10 + 70 * i); }},
        {"past what waits for the reader", 120, [](int i) { return std::size_t(700 + (i * 37) % 600); }},
        {"many small events", 2000, [](int i) { return std::size_t(40 + i % 30); }},
        {"past the bound, deflated", 120, [](int i) { return std::size_t(700 + (i * 37) % 600); }, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> sent;
        std::string all_sent;
        for (int i = 0; i < c.pieces; ++i) {
            std::string piece = std::to_string(i) + ":";
            piece.resize(c.size(i), char('a' + i % 26));
            all_sent += piece;
            sent.push_back(std::move(piece));
        }
        if (c.deflated) {
            // The coded bytes in chunks of the same sizes.
            const std::string coded = deflate_stored(all_sent);
            std::size_t at = 0;
            for (auto& piece : sent) {
                piece = coded.substr(std::min(at, coded.size()), piece.size());
                at += piece.size();
            }
            sent.back() += coded.substr(std::min(at, coded.size()));
        }
        std::promise<void> written;
        proxy::testing::FakeRelay relay([&](proxy::testing::Conn& conn, const proxy::testing::SeenRequest&) {
            std::string body = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n";
            if (c.deflated) body += "Content-Encoding: deflate\r\n";
            body += "\r\n";
            for (const auto& p : sent)
                if (!p.empty()) body += fmt::format("{:x}\r\n{}\r\n", p.size(), p);
            body += "0\r\n\r\n";
            conn.write(body);  // one write: the client reads several pieces at once
            written.set_value();
        });
        auto ex = client().send(Request("GET", relay.base_url("/stream")));
        auto head = wait_head(ex, 20s);
        ASSERT_TRUE(head && head->status == 200) << c.name;
        ASSERT_EQ(written.get_future().wait_for(20s), std::future_status::ready) << c.name;
        std::string all_got;
        std::size_t largest = 0;  // the queue takes one delivery larger than its bound
        while (true) {
            auto chunk = wait_chunk(ex, 20s);
            ASSERT_TRUE(chunk) << c.name << ": " << chunk.error().error.chain_text();
            if (!*chunk) break;
            all_got += **chunk;
            largest = std::max(largest, (*chunk)->size());
        }
        EXPECT_EQ(all_got.size(), all_sent.size()) << c.name;
        EXPECT_TRUE(all_got == all_sent) << c.name << ": the bytes came changed or out of order";
        EXPECT_LE(ex.queued_peak_for_tests(), std::max(detail::kQueuedBodyBytes, largest)) << c.name;
    }
}

// An exchange left while its transfer is paused (its queue full, libcurl
// holding a refused delivery), or with chunks of a body that has ended still
// queued, leaves nothing to the requests after it: the client's kept handle
// and the loop's kept queue buffer serve them with their own bytes only.
TEST(HttpClient, AnExchangeLeftWithItsQueueFullLeavesNothingToTheNext) {
    struct Case {
        const char* name;
        std::size_t left_bytes;
    };
    const Case cases[] = {
        {"left while paused", 2 * detail::kQueuedBodyBytes},
        {"left with its end queued", detail::kQueuedBodyBytes / 4},
    };
    std::string next_body;
    for (int i = 0; i < 300; ++i) next_body += fmt::format("next {} ", i) + std::string(200, char('A' + i % 26));
    for (const Case& c : cases) {
        std::promise<void> written;
        proxy::testing::FakeRelay relay([&](proxy::testing::Conn& conn, const proxy::testing::SeenRequest& req) {
            const bool left = req.target == "/left";
            const std::string body = left ? std::string(c.left_bytes, 'L') : next_body;
            std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
            constexpr std::size_t kPiece = 1000;
            for (std::size_t at = 0; at < body.size(); at += kPiece)
                answer += fmt::format("{:x}\r\n{}\r\n", std::min(kPiece, body.size() - at), body.substr(at, kPiece));
            answer += "0\r\n\r\n";
            conn.write(answer);
            if (left) written.set_value();
        });
        auto one = client();
        {
            auto left = one.send(Request("GET", relay.base_url("/left")));
            ASSERT_TRUE(wait_head(left, 20s)) << c.name;
            ASSERT_EQ(written.get_future().wait_for(20s), std::future_status::ready) << c.name;
            auto first = wait_chunk(left, 20s);
            ASSERT_TRUE(first && *first) << c.name;
        }  // dropped with the rest unread
        for (int round = 0; round < 2; ++round) {
            auto next = fetch(one, Request("GET", relay.base_url("/next")));
            ASSERT_TRUE(next) << c.name << ": " << next.error().error.chain_text();
            EXPECT_EQ(next->body.size(), next_body.size()) << c.name << " round " << round;
            EXPECT_TRUE(next->body == next_body) << c.name << " round " << round << ": " << next->body.substr(0, 40);
        }
    }
}

}  // namespace
}  // namespace vv::http
