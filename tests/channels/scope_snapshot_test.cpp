#include <gtest/gtest.h>

#include "channels/monitor.h"
#include "channels/scope.h"
#include "channels/snapshot.h"
#include "common/crypto.h"
#include "testlib/fixtures.h"

namespace vv::channels {
namespace {

settings::BackendSettings vendor_settings() {
    settings::BackendSettings s;
    settings::RelayProfile p;
    p.id = "vandrel";
    p.name = "Vandrel API";
    p.upstreamBaseUrl = "https://gw.example/v1";
    s.relayProfiles = {p};
    s.activeRelayId = "vandrel";
    return s;
}

TEST(CatalogScope, PartsInOrder) {
    settings::BackendSettings s = vendor_settings();
    s.vandrelApiKeyId = 12;
    const std::string digest = crypto::sha256_hex("tok");
    EXPECT_EQ(channel_catalog_scope(s, "https://svc", "tok", "/h/.codex"),
              "https://svc:vandrel:https://gw.example/v1:Some(12):None:" + digest + ":/h/.codex");
    // A custom key hides the online id; its id is written as a quoted literal.
    s.vandrelCustomApiKeyId = "a\"b\\c\n\x01";
    EXPECT_EQ(channel_catalog_scope(s, "https://svc", "", "/h"),
              "https://svc:vandrel:https://gw.example/v1:None:Some(\"a\\\"b\\\\c\\n\\u{1}\"):" +
                  crypto::sha256_hex("") + ":/h");
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CatalogScope, MonitorScopeKeyFollowsProfileAddressAndKey) {
    settings::RelayProfile p = vendor_settings().relayProfiles[0];
    p.apiKey = " sk-1 ";
    std::string key = channel_picker_scope_key(p, "monitor-channel-v1");
    EXPECT_EQ(key.size(), 83u);
    EXPECT_EQ(key, crypto::sha256_hex("vandrel:https://gw.example/v1:sk-1") + ":monitor-channel-v1");
    settings::RelayProfile other_key = p;
    other_key.apiKey = "sk-2";
    settings::RelayProfile other_url = p;
    other_url.upstreamBaseUrl = "https://gw.example";
    EXPECT_NE(channel_picker_scope_key(other_key, "monitor-channel-v1"), key);
    EXPECT_NE(channel_picker_scope_key(other_url, "monitor-channel-v1"), key);
    EXPECT_NE(channel_picker_scope_key(p, "composer-session-v1"), key);
}

class Snapshot : public ::testing::Test {
protected:
    testlib::TempDir dir;
    std::filesystem::path path = dir / "data" / "model-channel-catalog-cache.json";
    std::vector<std::string> files() {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(path.parent_path())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Snapshot, WrittenCompactScopeFirstAndReadBackForItsScopeOnly) {
    Json catalog = {{"items", Json::array({{{"model", "M"}, {"default", true}}})}, {"catalog_version", "v1"}};
    ASSERT_TRUE(channel_catalog_cache_write(path, "scope-a", catalog));
    EXPECT_EQ(testlib::read_text(path), R"({"scope":"scope-a","catalog":{"items":[{"model":"M","default":true}],"catalog_version":"v1"}})");
    EXPECT_EQ(channel_catalog_cache_read(path, "scope-a"), catalog);
    // Another scope (one character off) is no snapshot, and the file stays.
    EXPECT_FALSE(channel_catalog_cache_read(path, "scope-b"));
    EXPECT_FALSE(channel_catalog_cache_read(path, "scope-a "));
    EXPECT_EQ(files(), std::vector<std::string>{"model-channel-catalog-cache.json"});
    // An empty catalogue is a catalogue.
    ASSERT_TRUE(channel_catalog_cache_write(path, "scope-a", Json{{"items", Json::array()}}));
    EXPECT_EQ(channel_catalog_cache_read(path, "scope-a"), (Json{{"items", Json::array()}}));
}

TEST_F(Snapshot, AnythingElseIsMovedAsideAndNotTrusted) {
    const std::string bad[] = {
        "{\"scope\":\"s\",\"catalog\":{\"items\":[{\"model\":\"M\"}]",  // cut short
        "\xff\xfe{}",
        R"({"scope":5,"catalog":{"items":[]}})",
        R"({"scope":"s","catalog":{}})",
        R"({"scope":"s","catalog":{"items":["M"]}})",
        R"({"scope":"s","catalog":{"items":[{"name":"M"}]}})",
        R"(["s"])",
    };
    for (const auto& text : bad) {
        std::filesystem::remove_all(path.parent_path());
        testlib::write_text(path, text);
        EXPECT_FALSE(channel_catalog_cache_read(path, "s")) << text;
        auto left = files();
        ASSERT_EQ(left.size(), 1u) << text;
        EXPECT_TRUE(left[0].starts_with("model-channel-catalog-cache.json.bad-")) << left[0];
    }
    std::filesystem::remove_all(path.parent_path());
    EXPECT_FALSE(channel_catalog_cache_read(path, "s"));  // no file: no snapshot, nothing else
}

TEST(MonitorParams, Table) {
    struct Case {
        const char* payload;
        int window;
        bool force;
        const char* error;
    } cases[] = {
        {"{}", 5, false, nullptr},
        {"[]", 5, false, nullptr},
        {"\"x\"", 5, false, nullptr},
        {R"({"windowMinutes":30,"forceRefresh":true})", 30, true, nullptr},
        {R"({"windowMinutes":5,"forceRefresh":false})", 5, false, nullptr},
        {R"({"windowMinutes":"30"})", 0, false, "监控时间范围只能是 5 或 30 分钟"},
        {R"({"windowMinutes":30.0})", 0, false, "监控时间范围只能是 5 或 30 分钟"},
        {R"({"windowMinutes":15})", 0, false, "监控时间范围只能是 5 或 30 分钟"},
        {R"({"windowMinutes":null})", 0, false, "监控时间范围只能是 5 或 30 分钟"},
        {R"({"forceRefresh":null})", 0, false, "forceRefresh 必须是布尔值"},
        {R"({"forceRefresh":"true"})", 0, false, "forceRefresh 必须是布尔值"},
        {R"({"windowMinutes":-5,"forceRefresh":1})", 0, false, "监控时间范围只能是 5 或 30 分钟"},
    };
    for (const auto& c : cases) {
        auto p = channel_monitor_parse_params(Json::parse(c.payload));
        if (c.error) {
            ASSERT_FALSE(p) << c.payload;
            EXPECT_EQ(p.error().message(), c.error) << c.payload;
        } else {
            ASSERT_TRUE(p) << c.payload;
            EXPECT_EQ(p->window_minutes, c.window) << c.payload;
            EXPECT_EQ(p->force_refresh, c.force) << c.payload;
        }
    }
}

}  // namespace
}  // namespace vv::channels
