// Framing, header lookup and parsing of one helper request.
#include <gtest/gtest.h>

#include "helper/request.h"

namespace vv::helper {
namespace {

using K = ProxyRequestError::Kind;

struct FramingCase {
    const char* name;
    std::string head;
    std::optional<std::uint64_t> length;  // none: an error of `kind`
    K kind = K::Incomplete;
};

TEST(RequestFraming, Table) {
    const FramingCase cases[] = {
        {"no length", "POST / HTTP/1.1\r\nHost: x", 0},
        {"plain", "POST / HTTP/1.1\r\nContent-Length: 42", 42},
        {"spaces around", "POST / HTTP/1.1\r\ncontent-LENGTH:   42  ", 42},
        {"u64 max", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615", 18446744073709551615ull},
        {"above u64", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616", std::nullopt, K::InvalidContentLength},
        {"plus sign", "POST / HTTP/1.1\r\nContent-Length: +5", std::nullopt, K::InvalidContentLength},
        {"inner space", "POST / HTTP/1.1\r\nContent-Length: 5 5", std::nullopt, K::InvalidContentLength},
        {"empty", "POST / HTTP/1.1\r\nContent-Length: ", std::nullopt, K::InvalidContentLength},
        {"only spaces", "POST / HTTP/1.1\r\nContent-Length:    ", std::nullopt, K::InvalidContentLength},
        {"repeated equal", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5", std::nullopt,
         K::InvalidContentLength},
        {"te chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked", std::nullopt, K::TransferEncodingUnsupported},
        {"te identity after length", "POST / HTTP/1.1\r\nContent-Length: 3\r\ntransfer-encoding: identity",
         std::nullopt, K::TransferEncodingUnsupported},
        {"bad length before te", "POST / HTTP/1.1\r\nContent-Length: x\r\nTransfer-Encoding: chunked", std::nullopt,
         K::InvalidContentLength},
        {"line without colon skipped", "POST / HTTP/1.1\r\ngarbage\r\nContent-Length: 7", 7},
        {"request line not a header", "Content-Length: 9\r\nHost: x", 0},
    };
    for (const auto& c : cases) {
        auto r = helper_request_framing(c.head);
        if (c.length) {
            ASSERT_TRUE(std::holds_alternative<std::uint64_t>(r)) << c.name;
            EXPECT_EQ(std::get<std::uint64_t>(r), *c.length) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<ProxyRequestError>(r)) << c.name;
            EXPECT_EQ(std::get<ProxyRequestError>(r).kind, c.kind) << c.name;
        }
    }
}

TEST(RequestHeaders, LookupRules) {
    std::string text =
        "GET /x HTTP/1.1\r\nHost:  127.0.0.1:5 \r\nUser-Agent:\r\nuser-agent: second\r\nX-A: 1\nOrigin:\r\n\r\n"
        "Body-Header: no";
    EXPECT_EQ(helper_request_header_value(text, "host"), "127.0.0.1:5");
    // The first line with the name decides, even when its value is empty.
    EXPECT_EQ(helper_request_header_value(text, "user-agent"), std::nullopt);
    EXPECT_EQ(helper_request_header_value(text, "x-a"), "1");
    EXPECT_EQ(helper_request_header_value(text, "origin"), std::nullopt);
    EXPECT_EQ(helper_request_header_value(text, "body-header"), std::nullopt);
    EXPECT_EQ(helper_request_header_value("GET / HTTP/1.1", "get / http/1.1"), std::nullopt);
}

TEST(RequestParse, WordsPathAndBody) {
    auto r = helper_parse_request("GET  /v1/models?x=1  HTTP/1.1\r\nUser-Agent: ua\r\n\r\nbody\xff", "1.2.3.4:5");
    EXPECT_EQ(r.request_line, "GET  /v1/models?x=1  HTTP/1.1");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/v1/models?x=1");
    EXPECT_EQ(r.path, "/v1/models");
    EXPECT_EQ(r.body, "body\xEF\xBF\xBD");
    EXPECT_EQ(r.user_agent, "ua");
    EXPECT_EQ(r.remote_addr, "1.2.3.4:5");

    EXPECT_EQ(helper_parse_request("GET ?q HTTP/1.1\r\n\r\n", std::nullopt).path, "");
    auto one = helper_parse_request("HELLO\r\n\r\n", std::nullopt);
    EXPECT_EQ(one.method, "HELLO");
    EXPECT_EQ(one.target, "");
}

// A JSON object body is checked by the one scan that finds its members (its
// UTF-8 and nesting with it); any other body keeps the whole-text checks: the
// lossy copy of invalid bytes, the refusal of a body nested too deep.
TEST(RequestParse, OneScanChecksAJsonObjectBody) {
    using Members = std::vector<std::pair<std::string, std::string>>;  // key decoded, value as written
    const std::string deep_open(513, '[');
    const std::string at_limit = "{\"a\":" + std::string(511, '[') + std::string(511, ']') + "}";
    const std::string post = "POST / HTTP/1.1\r\n\r\n";
    const struct {
        const char* what;
        std::string text;
        std::string body;  // the record's body
        bool object;       // the members are found
        Members members;
        bool too_deep;
    } cases[] = {
        {"an object", post + R"( {"model":"m","input":[1],"m\u006fdel":2} )",
         R"( {"model":"m","input":[1],"m\u006fdel":2} )", true, {{"model", "\"m\""}, {"input", "[1]"}, {"model", "2"}},
         false},
        {"invalid bytes in a string, replaced", post + "{\"model\":\"\xff\"}", "{\"model\":\"\xEF\xBF\xBD\"}", true,
         {{"model", "\"\xEF\xBF\xBD\""}}, false},
        {"invalid bytes in the head", "POST / HTTP/1.1\r\nUser-Agent: \xff\r\n\r\n{\"model\":\"m\"}",
         R"({"model":"m"})", true, {{"model", "\"m\""}}, false},
        {"an array", post + R"([{"model":"m"}])", R"([{"model":"m"}])", false, {}, false},
        {"not JSON", post + R"({"model":)", R"({"model":)", false, {}, false},
        {"as deep as JSON readers take", post + at_limit, at_limit, true,
         {{"a", std::string(511, '[') + std::string(511, ']')}}, false},
        {"too deep", post + "{\"a\":" + deep_open, "{\"a\":" + deep_open, false, {}, true},
        {"too deep, invalid bytes", post + "\xff" + deep_open, "\xEF\xBF\xBD" + deep_open, false, {}, true},
        {"brackets in a string are no nesting", post + "{\"a\":\"" + deep_open + "\"}", "{\"a\":\"" + deep_open + "\"}",
         true, {{"a", "\"" + deep_open + "\""}}, false},
    };
    for (const auto& c : cases) {
        auto r = helper_parse_request(c.text, std::nullopt);
        EXPECT_EQ(r.body, c.body) << c.what;
        EXPECT_EQ(r.too_deep, c.too_deep) << c.what;
        ASSERT_EQ(r.body_members != nullptr, c.object) << c.what;
        if (!r.body_members) continue;
        // The spans lie in the body as the record holds it.
        Members members;
        for (const auto& m : r.body_members->members) members.emplace_back(m.key, m.value.of(r.body));
        EXPECT_EQ(members, c.members) << c.what;
    }
}

// The record's header lines, and its lookup over them, which answers as the
// lookup over the request's text does.
TEST(RequestParse, HeaderLines) {
    const struct {
        const char* what;
        std::string text;
        HeaderLines lines;
    } cases[] = {
        {"order, trimming, empty values and repeats",
         "GET / HTTP/1.1\r\nHost:  a \r\nX-B:\r\nx-b: 2\r\nX-C:\t3\r\n\r\nBody-Header: no",
         {{"Host", "a"}, {"X-B", ""}, {"x-b", "2"}, {"X-C", "3"}}},
        {"request line and lines without a colon left out", "GET http://a:1/ HTTP/1.1\r\ngarbage\r\nA: b:c\r\n\r\n",
         {{"A", "b:c"}}},
        {"no header lines", "GET / HTTP/1.1\r\n\r\n", {}},
        {"a head without its blank line", "GET / HTTP/1.1\r\nA: 1", {{"A", "1"}}},
    };
    for (const auto& c : cases) {
        auto r = helper_parse_request(c.text, std::nullopt);
        EXPECT_EQ(r.headers, c.lines) << c.what;
        std::vector<std::string> names = {"absent", "HOST", "get / http/1.1", "body-header"};
        for (const auto& [name, value] : c.lines) names.push_back(name);
        for (const auto& name : names)
            EXPECT_EQ(r.header(name), helper_request_header_value(c.text, name)) << c.what << ": " << name;
    }
}

TEST(RequestParse, OnlySpacesSeparateWords) {
    // A proxy in front splits the request line at spaces alone: any other
    // white space is part of a word, or the helper would serve another path
    // than the one the proxy let through.
    const struct {
        const char* line;
        const char* method;
        const char* target;
    } cases[] = {
        {"GET /a HTTP/1.1", "GET", "/a"},
        {"  GET   /a   HTTP/1.1", "GET", "/a"},
        {"GET\t/a HTTP/1.1", "GET\t/a", "HTTP/1.1"},
        {"GET\u3000/a HTTP/1.1", "GET\u3000/a", "HTTP/1.1"},
        {"GET /a\u00a0/b HTTP/1.1", "GET", "/a\u00a0/b"},
        {"GET\v/a", "GET\v/a", ""},
    };
    for (const auto& c : cases) {
        auto words = request_words(c.line);
        EXPECT_EQ(words.method, c.method) << c.line;
        EXPECT_EQ(words.target, c.target) << c.line;
    }
}

TEST(RequestFraming, LineBreaksOtherThanCrLf) {
    const struct {
        const char* bytes;
        std::optional<std::size_t> at;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
        {"GET / HTTP/1.1\nHost: a\r\n\r\n", 14},
        {"GET / HTTP/1.1\r\nHost: a\n\n", 23},
        {"\nGET", 0},
        {"GET / HTTP/1.1\r\nX-A: one\rtwo\r\n\r\n", 24},
        {"GET / HTTP/1.1\r", std::nullopt},  // the LF may still come
        {"GET / HTTP/1.1\r\r\n", 14},
    };
    for (const auto& c : cases) EXPECT_EQ(bare_line_break_find(c.bytes), c.at) << c.bytes;
    // A search from a later place sees the LF of a CR before it.
    EXPECT_EQ(bare_line_break_find("GET / HTTP/1.1\r\nHost", 15), std::nullopt);
}

TEST(RequestSessionId, HeaderOrderAndNormalisation) {
    auto text = [](std::string headers) { return "POST /v1/responses HTTP/1.1\r\n" + headers + "\r\n"; };
    EXPECT_EQ(helper_request_session_id(text("x-session-id: local:abc\r\n")), "abc");
    EXPECT_EQ(helper_request_session_id(text("x-session-id: a\r\nsession_id: b\r\n")), "b");
    std::string long_id(256, 'a');
    EXPECT_EQ(helper_request_session_id(text("session-id: local:" + long_id + "\r\nconversation_id: c\r\n")), "c");
    EXPECT_EQ(helper_request_session_id(text("session-id: a\x01" "b\r\nx-conversation-id: d\r\n")), "d");
    EXPECT_EQ(helper_request_session_id(text("session-id: local:\r\n")), std::nullopt);
    EXPECT_EQ(helper_request_session_id(text("session-id: " + std::string(255, 'z') + "\r\n")), std::string(255, 'z'));
}

TEST(RequestErrors, TextsAndRejections) {
    auto big = request_error(K::BodyTooLarge);
    big.declared = 268435457;
    EXPECT_EQ(proxy_request_error_display(big), "本地代理请求体超过 256 MiB 上限。请减少图片，或将文字摘要带到新会话继续。");
    big.route_limit = 65536;
    EXPECT_EQ(proxy_request_error_display(big), "本地代理请求体超过此路径的 64 KiB 上限。");
    EXPECT_EQ(proxy_request_rejection(big)->status, "413 Payload Too Large");
    EXPECT_EQ(proxy_request_rejection(request_error(K::HeadersTooLarge))->code, "request_headers_too_large");
    EXPECT_EQ(proxy_request_rejection(request_error(K::Incomplete))->status, "400 Bad Request");
    EXPECT_FALSE(proxy_request_rejection(request_error(K::Io)));
    EXPECT_EQ(http_header_end_find("\r\n\r"), std::nullopt);
    EXPECT_EQ(http_header_end_find("ab\r\n\r\n"), 2u);
}

}  // namespace
}  // namespace vv::helper
