// Codex's models cache: which entries are the system's own, when the file
// counts as fresh, and how a relay's entries replace the earlier ones.
#include "relay/models_cache.h"

#include <chrono>

#include <gtest/gtest.h>

#include "common/time.h"
#include "testlib/catalog_rules.h"
#include "testlib/fixtures.h"

using namespace vv;
using namespace vv::relay;
using testlib::catalog_rules;
using testlib::read_text;
using testlib::write_text;

namespace {

// Pins the clock for one test.
struct FixedClock {
    std::chrono::system_clock::time_point t;
    explicit FixedClock(std::int64_t unix_seconds) : t(std::chrono::seconds(unix_seconds)) {
        timefmt::set_clock_for_tests([this] { return t; });
    }
    ~FixedClock() { timefmt::set_clock_for_tests({}); }
    void advance(int seconds) { t += std::chrono::seconds(seconds); }
};

constexpr std::int64_t kNoon = 1714564800;  // 2024-05-01T12:00:00Z

// A relay the helper serves through its Chat Completions bridge: the
// catalogue lists its models.
settings::RelayProfile profile(std::string models) {
    settings::RelayProfile p;
    p.id = "r";
    p.name = "R";
    p.relayMode = settings::RelayMode::PureApi;
    p.upstreamBaseUrl = "https://r.example/v1";
    p.baseUrl = p.upstreamBaseUrl;
    p.modelList = std::move(models);
    return p;
}

Json codex_entry(std::string slug) { return Json{{"slug", slug}, {"description", "Codex's own"}, {"priority", 1}}; }

std::vector<std::string> slugs(const Json& cache) {
    std::vector<std::string> out;
    for (const auto& m : cache["models"]) out.push_back(m["slug"].get<std::string>());
    return out;
}

}  // namespace

TEST(ModelsCache, OwnEntryRule) {
    struct Case {
        Json entry;
        bool own;
    };
    const Case cases[] = {
        {Json::parse(R"({"description":"自定义供应商 · x","priority":1000})"), true},
        {Json::parse(R"({"description":"  自定义模型 · x","priority":5000})"), true},
        {Json::parse(R"({"description":"自定义模型 · x","priority":999})"), false},
        {Json::parse(R"({"description":"自定义模型 · x","priority":1000.0})"), false},
        {Json::parse(R"({"description":"自定义模型 · x","priority":-1000})"), false},
        {Json::parse(R"({"description":"自定义模型 · x","priority":"1000"})"), false},
        {Json::parse(R"({"description":"自定义模型 · x"})"), false},
        {Json::parse(R"({"description":["自定义模型 · x"],"priority":1000})"), false},
        {Json::parse(R"({"description":"Codex model","priority":1000})"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(models_cache_is_own_entry(c.entry), c.own) << c.entry.dump();
}

TEST(ModelsCache, FreshnessTable) {
    FixedClock clock(kNoon);
    struct Case {
        const char* fetched_at;
        bool fresh;
    };
    const Case cases[] = {
        {"2024-05-01T12:00:00Z", true},
        {"2024-05-01T11:56:00.000001Z", true},   // 239.999999 s: 239 whole seconds
        {"2024-05-01T11:56:00Z", true},          // 240 s
        {"2024-05-01T11:55:59.5Z", true},        // 240.5 s counts as 240
        {"2024-05-01T11:55:59Z", false},         // 241 s
        {"2024-05-01T13:00:00+01:00", true},     // the same moment in another zone
        {"2030-01-01T00:00:00Z", true},          // the future
        {"yesterday", false},
    };
    for (const auto& c : cases) EXPECT_EQ(models_cache_is_fresh(Json(c.fetched_at)), c.fresh) << c.fetched_at;
    EXPECT_FALSE(models_cache_is_fresh(Json(42)));
    EXPECT_EQ(models_cache_now_text(), "2024-05-01T12:00:00.000000Z");
}

TEST(ModelsCache, NewFileForAProfileWithModels) {
    testlib::TempDir home;
    FixedClock clock(kNoon);
    ASSERT_TRUE(models_cache_write_profile(catalog_rules(), home.path(), profile("a\nb[1m]"), {}));
    Json cache = Json::parse(read_text(home / "models_cache.json"));
    EXPECT_EQ(cache["fetched_at"], "2024-05-01T12:00:00.000000Z");
    EXPECT_EQ(cache["etag"], "");
    EXPECT_EQ(cache["client_version"], "");
    EXPECT_EQ(slugs(cache), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cache["models"][0]["priority"], 1000);
    EXPECT_EQ(cache["models"][1]["context_window"], 1000000);
    EXPECT_EQ(cache["models"][0]["description"], "自定义供应商 · R · https://r.example/v1");
    // Pretty-printed, no final newline.
    const std::string text = read_text(home / "models_cache.json");
    EXPECT_TRUE(text.starts_with("{\n  \"fetched_at\""));
    EXPECT_NE(text.back(), '\n');

    testlib::TempDir empty;
    ASSERT_TRUE(models_cache_write_profile(catalog_rules(), empty.path(), profile(""), {}));
    EXPECT_FALSE(std::filesystem::exists(empty / "models_cache.json"));
}

TEST(ModelsCache, MergeKeepsCodexEntriesAndReplacesOwnOnes) {
    testlib::TempDir home;
    FixedClock clock(kNoon);
    Json cache = Json::object();
    cache["fetched_at"] = "2024-04-01T00:00:00Z";
    cache["etag"] = "W/\"1\"";
    cache["client_version"] = "0.1";
    cache["extra"] = Json{{"keep", 1.0}};
    cache["models"] = Json::array({codex_entry("gpt-5"),
                                   Json{{"slug", "old"}, {"description", "自定义供应商 · old"}, {"priority", 1001}},
                                   codex_entry("gpt-5-mini")});
    write_text(home / "models_cache.json", cache.dump(2));
    // "gpt-5" is Codex's own model: the relay's entry of that name is not added.
    ASSERT_TRUE(models_cache_write_profile(catalog_rules(), home.path(), profile("new\n gpt-5 "), {}));
    Json after = Json::parse(read_text(home / "models_cache.json"));
    EXPECT_EQ(slugs(after), (std::vector<std::string>{"gpt-5", "gpt-5-mini", "new"}));
    EXPECT_EQ(after["models"][2]["priority"], 1002);  // after the two foreign entries
    EXPECT_EQ(after["etag"], "W/\"1\"");
    EXPECT_EQ(after["extra"].dump(), R"({"keep":1.0})");
    EXPECT_EQ(after.begin().key(), "fetched_at");
    EXPECT_EQ(after["fetched_at"], "2024-05-01T12:00:00.000000Z");

    // Within the freshness window the same result is not written again; after it, it is.
    const std::string written = read_text(home / "models_cache.json");
    clock.advance(200);
    ASSERT_TRUE(models_cache_write_profile(catalog_rules(), home.path(), profile("new\n gpt-5 "), {}));
    EXPECT_EQ(read_text(home / "models_cache.json"), written);
    clock.advance(100);
    ASSERT_TRUE(models_cache_write_profile(catalog_rules(), home.path(), profile("new\n gpt-5 "), {}));
    Json later = Json::parse(read_text(home / "models_cache.json"));
    EXPECT_EQ(later["fetched_at"], "2024-05-01T12:05:00.000000Z");
    EXPECT_EQ(later["models"], after["models"]);

    // Back to the official login: the own entries go, fetched_at stays.
    ASSERT_TRUE(models_cache_restore_official(home.path()));
    Json official = Json::parse(read_text(home / "models_cache.json"));
    EXPECT_EQ(slugs(official), (std::vector<std::string>{"gpt-5", "gpt-5-mini"}));
    EXPECT_EQ(official["fetched_at"], "2024-05-01T12:05:00.000000Z");
    const std::string restored = read_text(home / "models_cache.json");
    ASSERT_TRUE(models_cache_restore_official(home.path()));
    EXPECT_EQ(read_text(home / "models_cache.json"), restored);
}

TEST(ModelsCache, OtherEnabledRelaysFollowTheProfile) {
    testlib::TempDir home;
    auto other = profile("x\na");
    other.id = "o";
    other.name = "Other";
    const settings::RelayProfile others[] = {other};
    ASSERT_TRUE(models_cache_write_profile(catalog_rules(), home.path(), profile("a"), others));
    Json cache = Json::parse(read_text(home / "models_cache.json"));
    // Another relay's model of a name the profile has itself is listed as "model@relay".
    EXPECT_EQ(slugs(cache), (std::vector<std::string>{"a", "x", "a@o"}));
    EXPECT_EQ(cache["models"][1]["priority"], 1001);
    EXPECT_EQ(cache["models"][1]["display_name"], "Other / x");
}

TEST(ModelsCache, TouchAndShapesItLeavesAlone) {
    testlib::TempDir home;
    FixedClock clock(kNoon);
    const std::string no_models = "{\"fetched_at\": \"x\", \"models\": 3}";
    write_text(home / "models_cache.json", no_models);
    ASSERT_TRUE(models_cache_touch(home.path()));
    ASSERT_TRUE(models_cache_write_profile(catalog_rules(), home.path(), profile("a"), {}));
    ASSERT_TRUE(models_cache_restore_official(home.path()));
    EXPECT_EQ(read_text(home / "models_cache.json"), no_models);

    write_text(home / "models_cache.json", R"({"models":[],"fetched_at":"old","z":1})");
    ASSERT_TRUE(models_cache_touch(home.path()));
    EXPECT_EQ(read_text(home / "models_cache.json"),
              "{\n  \"models\": [],\n  \"fetched_at\": \"2024-05-01T12:00:00.000000Z\",\n  \"z\": 1\n}");

    testlib::TempDir none;
    ASSERT_TRUE(models_cache_touch(none.path()));
    EXPECT_FALSE(std::filesystem::exists(none / "models_cache.json"));
}

TEST(ModelsCache, UnorderedEquality) {
    EXPECT_TRUE(json_equal_unordered(Json::parse(R"({"a":1,"b":[{"x":1,"y":2}]})"),
                                     Json::parse(R"({"b":[{"y":2,"x":1}],"a":1})")));
    EXPECT_FALSE(json_equal_unordered(Json::parse("[1,2]"), Json::parse("[2,1]")));
    EXPECT_FALSE(json_equal_unordered(Json::parse("1"), Json::parse("1.0")));
}
