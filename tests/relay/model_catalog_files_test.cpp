// The per-profile model catalogue: when one is needed, what it holds, and how
// config.toml comes to name it.
#include "relay/model_catalog_files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "testlib/catalog_rules.h"
#include "testlib/fixtures.h"

using namespace vv;
using namespace vv::relay;
using testlib::catalog_rules;
using testlib::read_text;
using testlib::write_text;
namespace fs = std::filesystem;

namespace {

// A relay the helper serves through its Chat Completions bridge: the
// catalogue lists its models.
settings::RelayProfile plain(std::string models) {
    settings::RelayProfile p;
    p.id = "r";
    p.name = "R";
    p.relayMode = settings::RelayMode::PureApi;
    p.upstreamBaseUrl = "https://r.example/v1";
    p.baseUrl = p.upstreamBaseUrl;
    p.modelList = std::move(models);
    return p;
}

std::vector<std::string> slugs(const Json& catalog) {
    std::vector<std::string> out;
    for (const auto& m : catalog["models"]) out.push_back(m["slug"].get<std::string>());
    return out;
}

}  // namespace

TEST(ModelCatalogFiles, PositiveLimitTable) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
        const char* error;
    };
    const Case cases[] = {
        {"", std::nullopt, nullptr},
        {"  ", std::nullopt, nullptr},
        {"+128000", 128000, nullptr},
        {" 7 ", 7, nullptr},
        {"9223372036854775807", 9223372036854775807ull, nullptr},
        {"0", std::nullopt, "上下文大小必须大于 0"},
        {"+", std::nullopt, "上下文大小必须是正整数"},
        {"-", std::nullopt, "上下文大小必须是正整数"},
        {"-5", std::nullopt, "上下文大小必须是正整数"},
        {"200k", std::nullopt, "上下文大小必须是正整数"},
        {"18446744073709551616", std::nullopt, "上下文大小必须是正整数"},
        {"9223372036854775808", std::nullopt, "上下文大小必须是正整数"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = relay_config_parse_positive_limit(c.text, kContextWindowLabel);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, c.value);
        }
    }
}

TEST(ModelCatalogFiles, FileNames) {
    EXPECT_EQ(relay_config_catalog_file_name("my relay/2.0-é_x"), "my%20relay%2F2%2E0-%C3%A9_x");
    EXPECT_EQ(relay_config_catalog_relative_path("中转"), "model-catalogs/%E4%B8%AD%E8%BD%AC.json");
    EXPECT_EQ(relay_config_catalog_file_name(""), "");
    // Plain ids keep the names earlier versions wrote.
    EXPECT_EQ(relay_config_catalog_file_name("relay-1_a"), relay_config_catalog_legacy_file_name("relay-1_a"));
    EXPECT_EQ(relay_config_catalog_legacy_file_name("my relay/2.0-é_x"), "my-relay-2-0--_x");
}

TEST(ModelCatalogFiles, FileNamesNeverCollide) {
    // Ids that differ only in characters outside the kept set, or in letter
    // case (Windows ignores it), or that look like an escape themselves.
    const std::vector<std::string> ids = {"a.b", "a/b", "a-b", "a b", "A.b", "a%2Eb", "a%2eb", "Relay", "relay",
                                          "中转", "中轉", "a\\b", "a:b", ""};
    std::set<std::string> folded;
    for (const auto& id : ids) {
        std::string name = relay_config_catalog_file_name(id);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(folded.insert(name).second) << id << " -> " << name;
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(name.find('\\'), std::string::npos);
    }
}

TEST(ModelCatalogFiles, CatalogueUnderTheEarlierNameStaysInUse) {
    testlib::TempDir home;
    auto p = plain("a\nb[1m]");
    p.id = "team.relay";
    // config.toml written by an earlier version names the old file.
    const std::string legacy = "model-catalogs/team-relay.json";
    auto applied = relay_config_apply_model_catalog(catalog_rules(), home.path(), p, "model_catalog_json = \"" + legacy + "\"\n", {});
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(*applied, "model_catalog_json = \"model-catalogs/team%2Erelay.json\"\n");
    EXPECT_TRUE(fs::exists(home / "model-catalogs" / "team%2Erelay.json"));

    // A sync leaves config.toml alone, so it rebuilds the file config.toml names.
    settings::BackendSettings s = settings::settings_default();
    s.relayProfiles = {p};
    s.activeRelayId = p.id;
    s.activeSelection = settings::ActiveSelection::relay(p.id);
    write_text(home / "config.toml", "model_catalog_json = \"" + legacy + "\"\n");
    ASSERT_TRUE(relay_config_sync_active_model_catalog(catalog_rules(), home.path(), s));
    ASSERT_TRUE(fs::exists(home / "model-catalogs" / "team-relay.json"));
    EXPECT_EQ(slugs(Json::parse(read_text(home / "model-catalogs" / "team-relay.json"))),
              (std::vector<std::string>{"a", "b"}));
    // Another profile's earlier name is not taken over.
    write_text(home / "config.toml", "model_catalog_json = \"model-catalogs/other.json\"\n");
    fs::remove(home / "model-catalogs" / "team-relay.json");
    ASSERT_TRUE(relay_config_sync_active_model_catalog(catalog_rules(), home.path(), s));
    EXPECT_FALSE(fs::exists(home / "model-catalogs" / "team-relay.json"));
    EXPECT_FALSE(fs::exists(home / "model-catalogs" / "other.json"));
}

TEST(ModelCatalogFiles, PlainProfileNeedsNoCatalogue) {
    testlib::TempDir home;
    const std::string text = "model = \"a\"\n";
    auto r = relay_config_apply_model_catalog(catalog_rules(), home.path(), plain("a\nb"), text, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, text);
    EXPECT_FALSE(fs::exists(home / "model-catalogs"));
    EXPECT_TRUE(fs::exists(home / "models_cache.json"));  // refreshed all the same

    auto windowed = plain("a");
    windowed.contextWindow = "64000";
    EXPECT_EQ(*relay_config_apply_model_catalog(catalog_rules(), home.path(), windowed, text, {}), text);
    windowed.contextWindow = "0";
    EXPECT_EQ(relay_config_apply_model_catalog(catalog_rules(), home.path(), windowed, text, {}).error().message(), "上下文大小必须大于 0");
}

TEST(ModelCatalogFiles, CatalogueWrittenAndNamed) {
    testlib::TempDir home;
    auto p = plain("a\nb[1m]");
    p.id = "my relay";
    p.autoCompactLimit = "500000";
    auto r = relay_config_apply_model_catalog(catalog_rules(), home.path(), p, "model_context_window = 1\nmodel = \"b\"\n[t]\n", {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "model_context_window = 1\nmodel = \"b\"\nmodel_catalog_json = \"model-catalogs/my%20relay.json\"\n[t]\n");
    const std::string file = read_text(home / "model-catalogs" / "my%20relay.json");
    EXPECT_NE(file.back(), '\n');
    Json catalog = Json::parse(file);
    EXPECT_EQ(slugs(catalog), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(catalog["models"][0]["context_window"], 272000);
    EXPECT_EQ(catalog["models"][1]["context_window"], 1000000);
    EXPECT_EQ(catalog["models"][1]["max_context_window"], 1000000);
    EXPECT_EQ(catalog["models"][0]["auto_compact_token_limit"], 272000);  // capped at the window
    EXPECT_EQ(catalog["models"][1]["auto_compact_token_limit"], 500000);
    EXPECT_EQ(catalog["models"][1]["priority"], 1001);

    // A catalogue of the user's own is left alone; the profile's own path, quoted or not, is rebuilt.
    EXPECT_EQ(*relay_config_apply_model_catalog(catalog_rules(), home.path(), p, "model_catalog_json = \"mine.json\"\n", {}),
              "model_catalog_json = \"mine.json\"\n");
    EXPECT_EQ(*relay_config_apply_model_catalog(catalog_rules(), home.path(), p, "model_catalog_json = \"\"\n", {}),
              "model_catalog_json = \"\"\n");
    // Unquoted, the path is not TOML: the catalogue is built and written, the text refused.
    fs::remove(home / "model-catalogs" / "my%20relay.json");
    auto unquoted = relay_config_apply_model_catalog(catalog_rules(), home.path(), p, "model_catalog_json = model-catalogs/my%20relay.json\n", {});
    ASSERT_FALSE(unquoted);
    EXPECT_TRUE(unquoted.error().message().starts_with("config.toml TOML 解析失败："));
    EXPECT_TRUE(fs::exists(home / "model-catalogs" / "my%20relay.json"));

    p.autoCompactLimit = "200k";
    EXPECT_EQ(relay_config_apply_model_catalog(catalog_rules(), home.path(), p, "", {}).error().message(), "压缩上下文大小必须是正整数");
}

TEST(ModelCatalogFiles, WhatMakesACatalogueNeeded) {
    auto hidden = plain("a");
    hidden.hiddenModels = "z[1m]";
    auto aliased = plain("a");
    aliased.modelAliases = R"({"a":"Model A"})";
    auto other = plain("x");
    other.id = "o";
    const settings::RelayProfile others[] = {other};
    EXPECT_TRUE(*relay_config_build_model_catalog(catalog_rules(), hidden, {}, std::nullopt));
    auto named = relay_config_build_model_catalog(catalog_rules(), aliased, {}, std::nullopt);
    ASSERT_TRUE(named && *named);
    EXPECT_EQ((**named)["models"][0]["display_name"], "Model A");
    auto with_others = relay_config_build_model_catalog(catalog_rules(), plain("a"), others, std::nullopt);
    ASSERT_TRUE(with_others && *with_others);
    EXPECT_EQ(slugs(**with_others), (std::vector<std::string>{"a", "x"}));
    EXPECT_EQ((**with_others)["models"][1]["priority"], 1001);
    EXPECT_FALSE(*relay_config_build_model_catalog(catalog_rules(), plain("a"), {}, std::nullopt));
}

TEST(ModelCatalogFiles, MakersRelayPutsTheCurrentModelFirst) {
    auto p = settings::default_relay_profiles().front();
    p.modelList = "v1\nv2\nv3";
    auto moved = relay_config_build_model_catalog(catalog_rules(), p, {}, std::string("v3"));
    ASSERT_TRUE(moved && *moved);
    EXPECT_EQ(slugs(**moved), (std::vector<std::string>{"v3", "v1", "v2"}));
    EXPECT_EQ((**moved)["models"][0]["priority"], 1000);
    auto fallback = relay_config_build_model_catalog(catalog_rules(), p, {}, std::string("unknown"));
    EXPECT_EQ(slugs(**fallback), (std::vector<std::string>{"v1", "v2", "v3"}));

    testlib::TempDir home;
    auto text = relay_config_apply_model_catalog(catalog_rules(), home.path(), p, "model_context_window = 9\nmodel = \"v2\"\n", {});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "model = \"v2\"\nmodel_catalog_json = \"model-catalogs/default.json\"\n");
}

TEST(ModelCatalogFiles, SyncRebuildsWithoutTouchingConfig) {
    testlib::TempDir home;
    settings::BackendSettings s;
    auto p = plain("a[1m]");
    s.relayProfiles = {p};
    s.activeRelayId = "r";
    s.activeSelection = settings::ActiveSelection::relay("r");
    ASSERT_TRUE(relay_config_sync_active_model_catalog(catalog_rules(), home.path(), s));
    EXPECT_TRUE(fs::exists(home / "model-catalogs" / "r.json"));
    EXPECT_FALSE(fs::exists(home / "config.toml"));

    testlib::TempDir official;
    s.activeSelection = settings::ActiveSelection::official_live();
    write_text(official / "models_cache.json", R"({"models":[{"slug":"x","description":"自定义模型 · x","priority":1000}]})");
    ASSERT_TRUE(relay_config_sync_active_model_catalog(catalog_rules(), official.path(), s));
    EXPECT_FALSE(fs::exists(official / "model-catalogs"));
    EXPECT_EQ(read_text(official / "models_cache.json"), "{\n  \"models\": []\n}");
}

// The catalogue of an active aggregate: each model its members list once
// without a pin, as the aggregate's (unless it lists the model itself), then
// pinned to each member that lists it, in the aggregate's order; the models of
// profiles outside the aggregate follow and give way to those slugs. The
// models cache gets the same entries for the other profiles' models.
TEST(ModelCatalogFiles, AnAggregateOffersItsMembersModelsAsItsOwn) {
    auto member = [](std::string id, std::string name, std::string models) {
        auto p = plain(std::move(models));
        p.id = std::move(id);
        p.name = std::move(name);
        return p;
    };
    using Entries = std::vector<std::pair<std::string, std::string>>;  // slug, display name
    struct Row {
        const char* what;
        std::string own_models;
        std::vector<std::string> members;
        Entries offered;
    };
    const Entries outside{{"m1@x", "X / m1"}, {"x1", "X / x1"}};
    auto with_outside = [&](Entries e) {
        e.insert(e.end(), outside.begin(), outside.end());
        return e;
    };
    const Row rows[] = {
        {"members a, b",
         "",
         {"a", "b"},
         with_outside({{"m1", "Pool / m1"}, {"m1@a", "Member a / m1"}, {"m1@b", "Member b / m1"}, {"m2", "Pool / m2"},
                       {"m2@a", "Member a / m2"}})},
        {"members b, a, b",
         "",
         {"b", "a", "b"},
         with_outside({{"m1", "Pool / m1"}, {"m1@b", "Member b / m1"}, {"m1@a", "Member a / m1"}, {"m2", "Pool / m2"},
                       {"m2@a", "Member a / m2"}})},
        {"the aggregate lists m1 itself",
         "m1",
         {"a", "b"},
         with_outside({{"m1", "m1"}, {"m1@a", "Member a / m1"}, {"m1@b", "Member b / m1"}, {"m2", "Pool / m2"},
                       {"m2@a", "Member a / m2"}})},
        // Without the aggregate's record the profile is no aggregate: every
        // profile's models are offered in settings order, the first unpinned.
        {"no aggregate record",
         "",
         {},
         {{"m1", "X / m1"}, {"x1", "X / x1"}, {"m1@b", "Member b / m1"}, {"m1@a", "Member a / m1"}, {"m2", "Member a / m2"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        settings::RelayProfile pool;
        pool.id = "pool";
        pool.name = "Pool";
        pool.relayMode = settings::RelayMode::Aggregate;
        pool.modelList = row.own_models;
        settings::BackendSettings s;
        // Settings order differs from the aggregate's.
        s.relayProfiles = {pool, member("x", "X", "m1\nx1"), member("b", "Member b", "m1"),
                           member("a", "Member a", "m1\nm2")};
        if (!row.members.empty()) {
            settings::AggregateRelayProfile aggregate;
            aggregate.id = "pool";
            aggregate.name = "Pool";
            for (const auto& id : row.members) aggregate.members.push_back({id, 1});
            s.aggregateRelayProfiles = {aggregate};
        }
        s.activeRelayId = "pool";
        s.activeSelection = settings::ActiveSelection::relay("pool");
        testlib::TempDir home;
        ASSERT_TRUE(relay_config_sync_active_model_catalog(catalog_rules(), home.path(), s));
        const Json catalog = Json::parse(read_text(home / "model-catalogs" / "pool.json"));
        Entries offered;
        for (const auto& m : catalog["models"])
            offered.emplace_back(m["slug"].get<std::string>(), m["display_name"].get<std::string>());
        EXPECT_EQ(offered, row.offered);

        std::vector<std::string> cached, extras;
        const Json cache = Json::parse(read_text(home / "models_cache.json"));
        for (const auto& m : cache["models"])
            cached.push_back(m["slug"].get<std::string>());
        // (An aggregate's own list is not the models cache's: no relay serves it directly.)
        for (const auto& [slug, name] : row.offered)
            if (slug != row.own_models) extras.push_back(slug);
        EXPECT_EQ(cached, extras);
    }
}
