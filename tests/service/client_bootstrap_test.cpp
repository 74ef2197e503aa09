#include "service/client_bootstrap.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testlib/fixtures.h"
#include "testlib/profiles_as_read.h"

namespace vv::service {
namespace {

using testlib::ScopedEnv;
using testlib::ScopedHome;

void write_settings(const ScopedHome& home, const std::string& text) {
    std::filesystem::create_directories(home.data_dir());
    testlib::write_text(home.data_dir() / "settings.json", text);
}

TEST(ServiceBaseUrl, EnvironmentThenSettingsThenDefault) {
    ScopedHome home;
    const auto store = testlib::profiles_as_read_store();
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> settings;  // consoleServiceBaseUrl
        std::string expected;
    };
    const Case cases[] = {
        {"  https://svc.example//  ", "https://other.example", "https://svc.example"},
        {"https://svc.example/", std::nullopt, "https://svc.example"},
        {"///", "http://127.0.0.1:5173/", "http://127.0.0.1:5173"},
        {" \t ", "http://127.0.0.1:5173/", "http://127.0.0.1:5173"},
        {std::nullopt, "  https://from.settings/path/  ", "https://from.settings/path"},
        {std::nullopt, "   ", std::string(kDefaultServiceBaseUrl)},
        {std::nullopt, std::nullopt, std::string(kDefaultServiceBaseUrl)},
        {"\xe3\x80\x80https://svc.example\xe3\x80\x80", std::nullopt, "https://svc.example"},
    };
    for (const auto& c : cases) {
        ScopedEnv env(kServiceBaseUrlEnv, c.env);
        std::filesystem::remove_all(home.data_dir());
        if (c.settings) write_settings(home, nlohmann::json{{"consoleServiceBaseUrl", *c.settings}}.dump());
        EXPECT_EQ(client_bootstrap_service_base_url(*store), c.expected) << c.env.value_or("<unset>");
    }
}

TEST(ServiceBaseUrl, UnreadableSettingsGiveTheDefault) {
    ScopedHome home;
    const auto store = testlib::profiles_as_read_store();
    ScopedEnv env(kServiceBaseUrlEnv, std::nullopt);
    std::filesystem::create_directories(home.data_dir() / "settings.json");  // a directory
    EXPECT_EQ(client_bootstrap_service_base_url(*store), kDefaultServiceBaseUrl);
    std::filesystem::remove_all(home.data_dir());
    write_settings(home, "{not json");
    EXPECT_EQ(client_bootstrap_service_base_url(*store), kDefaultServiceBaseUrl);
}

TEST(ServiceUrl, AcceptsHttpsAndLoopbackHttpOnly) {
    const char* https_text = "服务地址必须使用 HTTPS；本地开发仅允许 localhost HTTP";
    struct Case {
        const char* address;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"https://svc.example", nullptr},
        {"HTTPS://SVC.example:8443/x", nullptr},
        {"http://localhost", nullptr},
        {"http://LocalHost:8080/", nullptr},
        {"http://127.0.0.1:5173", nullptr},
        {"http://[::1]:9000/", nullptr},
        {"http://[0:0::1]/", nullptr},
        {"http://0x7f.0.0.1/", nullptr},
        {"http://user:pw@localhost/", nullptr},
        {"http://10.0.0.1/", https_text},
        {"http://192.168.1.2:8080", https_text},
        {"http://localhost.example/", https_text},
        {"ftp://svc.example/", https_text},
        {"ws://localhost/", https_text},
        {"svc.example", "服务地址不是合法 URL"},
        {"", "服务地址不是合法 URL"},
        {"https://bad host/", "服务地址不是合法 URL"},
    };
    for (const auto& c : cases) {
        auto r = client_bootstrap_parse_service_url(c.address);
        if (!c.error) {
            EXPECT_TRUE(r) << c.address << ": " << r.error().chain_text();
            continue;
        }
        ASSERT_FALSE(r) << c.address;
        EXPECT_EQ(r.error().message(), c.error) << c.address;
        // Only the parse failure carries the parser's reason as its cause.
        EXPECT_EQ(r.error().cause() != nullptr, std::string(c.error) == "服务地址不是合法 URL") << c.address;
    }
}

TEST(ServiceEndpoint, ReplacesPathQueryAndFragment) {
    auto u = client_bootstrap_service_endpoint("https://svc.example:8443/console/x?a=1#top", kBootstrapCredentialPath);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->href(), "https://svc.example:8443/api/desktop/bootstrap/credential");
    auto bad = client_bootstrap_service_endpoint("http://10.1.1.1", kBootstrapPath);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "服务地址必须使用 HTTPS；本地开发仅允许 localhost HTTP");
}

}  // namespace
}  // namespace vv::service
