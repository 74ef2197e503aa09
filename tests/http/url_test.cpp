#include "http/url.h"

#include <gtest/gtest.h>

namespace vv::http {
namespace {

struct UrlCase {
    const char* input;
    const char* href;  // nullptr: the parse fails
    const char* origin;
};

// Expected values are what Node's URL class gives for the same input.
const UrlCase kCases[] = {
    {"HTTPS://Example.COM:443/a/../b?x#y", "https://example.com/b?x#y", "https://example.com"},
    {"http://LOCALHOST:8080/", "http://localhost:8080/", "http://localhost:8080"},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "http://[::1]"},
    {"http://0x7f.0.0.1/", "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://127.1/", "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://2130706433/", "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://1.2.3.4./", "http://1.2.3.4/", "http://1.2.3.4"},
    {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/", "http://[::ffff:102:304]"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "http://[1:0:0:2::3]"},
    {"http://u@h/", "http://u@h/", "http://h"},
    {"http://:p@h/", "http://:p@h/", "http://h"},
    {"http://h/a b/c%20d", "http://h/a%20b/c%20d", "http://h"},
    {"http://h/?a b'", "http://h/?a%20b%27", "http://h"},
    {"http://a/^x|y{}`", "http://a/^x|y%7B%7D%60", "http://a"},
    {"ws://h:80/x", "ws://h/x", "ws://h"},
    {"wss://h:444", "wss://h:444/", "wss://h:444"},
    {"ftp://h:21/", "ftp://h/", "ftp://h"},
    {"http://h/\xc3\xa9", "http://h/%C3%A9", "http://h"},
    {"https://EXAMPLE.com.", "https://example.com./", "https://example.com."},
    {"http://h/%2e%2e/x", "http://h/x", "http://h"},
    {"http://h/a/%2E/b", "http://h/a/b", "http://h"},
    {"http://a\\b\\c", "http://a/b/c", "http://a"},
    {"http://ex%41mple.com/", "http://example.com/", "http://example.com"},
    {"http://m\xc3\xbcnchen.de/", "http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de"},
    {"https://\xc3\x84PFEL.de/", "https://xn--pfel-koa.de/", "https://xn--pfel-koa.de"},
    {"http://a:/", "http://a/", "http://a"},
    {" http://a/\t\n ", "http://a/", "http://a"},
    {"sc://H/x", "sc://H/x", "null"},
    {"sc:opaque path?q#f", "sc:opaque path?q#f", "null"},
    {"mailto:x y", "mailto:x y", "null"},
    {"https://a.b.c:0/", "https://a.b.c:0/", "https://a.b.c:0"},
    {"http://h:65535/", "http://h:65535/", "http://h:65535"},
    {"http://1.2.3.256/", nullptr, nullptr},
    {"http://999999999999/", nullptr, nullptr},
    {"http://[::1]:65536/", nullptr, nullptr},
    {"http://ex ample/", nullptr, nullptr},
    {"https://a b/", nullptr, nullptr},
    {"http://a%zz/", nullptr, nullptr},
    {"example.com", nullptr, nullptr},
    {"", nullptr, nullptr},
    {"http:///", nullptr, nullptr},
    {"http://h:8x/", nullptr, nullptr},
};

TEST(Url, ParsesAndSerialisesLikeTheBrowser) {
    for (const auto& c : kCases) {
        auto u = Url::parse(c.input);
        if (!c.href) {
            EXPECT_FALSE(u) << c.input << " gave " << (u ? u->href() : "");
            continue;
        }
        ASSERT_TRUE(u) << c.input << ": " << u.error().message();
        EXPECT_EQ(u->href(), c.href) << c.input;
        EXPECT_EQ(u->origin(), c.origin) << c.input;
    }
}

TEST(Url, ComponentsAndSetters) {
    auto u = Url::parse("https://user:pw@Host.Example:8443/base/path?q=1#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->username(), "user");
    EXPECT_EQ(u->password(), "pw");
    EXPECT_TRUE(u->has_credentials());
    EXPECT_EQ(u->host(), "host.example");
    EXPECT_EQ(u->port(), 8443);
    EXPECT_EQ(u->host_with_port(), "host.example:8443");
    u->set_path("/api/desktop/bootstrap credential");
    u->set_query(std::nullopt);
    u->set_fragment(std::nullopt);
    EXPECT_EQ(u->href(), "https://user:pw@host.example:8443/api/desktop/bootstrap%20credential");
    u->set_query("include_stats=false");
    EXPECT_EQ(u->href(), "https://user:pw@host.example:8443/api/desktop/bootstrap%20credential?include_stats=false");

    auto d = Url::parse("https://h");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->port(), std::nullopt);
    EXPECT_EQ(d->port_or_default(), 443);
    EXPECT_EQ(d->path(), "/");
}

TEST(Url, FormEncoding) {
    EXPECT_EQ(form_urlencode("a b&c=d/é*-._"), "a+b%26c%3Dd%2F%C3%A9*-._");
}

}  // namespace
}  // namespace vv::http
