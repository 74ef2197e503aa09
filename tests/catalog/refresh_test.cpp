// The refresh that picks the source of the page's model catalogue, with the
// channel catalogue load, the key resolution, the catalogue file sync and the
// HTTP client replaced by recording fakes.
#include "catalog/refresh.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "catalog/documents.h"
#include "testlib/fixtures.h"
#include "testlib/settings_store.h"

using namespace vv;
using namespace vv::catalog;

namespace {

using Outcome = ChannelCatalogLoad::Outcome;

RelayProfile vendor_profile() {
    RelayProfile p;
    p.id = "vandrel";
    p.name = "Vandrel API";
    p.upstreamBaseUrl = "https://gateway.example/v1";
    p.modelList = "gpt-a\nold-model";
    p.model = "old-model";
    return p;
}

settings::BackendSettings vendor_settings() {
    settings::BackendSettings s = settings::settings_default();
    s.relayProfiles = {vendor_profile()};
    s.activeRelayId = "vandrel";
    s.vandrelOnboardingCompleted = true;
    s.vandrelApiKeyId = 42;
    settings::settings_set_active_selection(s, settings::ActiveSelection::relay("vandrel"));
    return s;
}

Json catalogue() {
    return Json::parse(R"({"items": [
        {"model": "gpt-a", "route_key": "", "routed_model": "gpt-a", "default": true, "context_window": 300000},
        {"model": "gpt-new", "route_key": "", "routed_model": "gpt-new", "default": true}
    ], "catalog_version": "v9", "generated_at": "2026-12-28T00:00:00Z"})");
}

struct Recorder {
    int loads = 0;
    int clients = 0;
    std::vector<settings::BackendSettings> synced;
    ChannelCatalogRequest last_request;
};

class Refresh : public ::testing::Test {
protected:
    void SetUp() override {
        settings_path = home.data_dir() / "settings.json";
        std::filesystem::create_directories(home.data_dir());
        codex_home = home.path() / ".codex";
        std::filesystem::create_directories(codex_home);
    }

    std::shared_ptr<RefreshServices> services(std::function<ChannelCatalogLoad(ChannelCatalogRequest)> answer) {
        auto s = std::make_shared<RefreshServices>();
        auto rec = recorder;
        s->channel_catalog_load = [rec, answer](ChannelCatalogRequest r) -> async::Task<ChannelCatalogLoad> {
            ++rec->loads;
            rec->last_request = r;
            co_return answer(std::move(r));
        };
        s->sync_model_catalog = [rec, this](const fs::path&, const settings::BackendSettings& st) -> Status {
            rec->synced.push_back(st);
            if (sync_fails) return fail("disk full");
            return {};
        };
        s->relay_api_key = [this](const RelayProfile&, const settings::BackendSettings&, const fs::path&) -> Result<std::string> {
            if (key_error) return fail(*key_error);
            return std::string("sk-vendor");
        };
        s->direct_client = [rec]() -> Result<http::Client> {
            ++rec->clients;
            return fail("no network stack");
        };
        s->environment = [] { return EnvironmentSnapshot::of({}); };
        s->now = [this] { return clock; };
        return s;
    }

    Json run(std::optional<settings::BackendSettings> s, bool force, std::shared_ptr<RefreshServices> svc) {
        ModelCatalogContext ctx(store, kept);
        ctx.settings = std::move(s);
        ctx.codex_home = codex_home;
        ctx.settings_path = settings_path;
        return rt.block_on_for_tests(refresh_model_sources(std::move(ctx), force, true, svc));
    }

    testlib::ScopedHome home;
    std::shared_ptr<const settings::Store> store = testlib::relay_rules_store();
    // The catalogue's kept document, one for the case as the port keeps one.
    std::shared_ptr<ModelCatalogCache> kept = std::make_shared<ModelCatalogCache>();
    fs::path settings_path;
    fs::path codex_home;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    bool sync_fails = false;
    std::optional<std::string> key_error;
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
    async::Runtime rt{async::RuntimeOptions{.workers = 2, .blocking_threads = 1}};
};

// A load that must not happen on the general road.
std::function<ChannelCatalogLoad(ChannelCatalogRequest)> loaded_never() {
    return [](ChannelCatalogRequest) {
        ADD_FAILURE() << "the channel catalogue was loaded";
        return ChannelCatalogLoad();
    };
}

ChannelCatalogLoad answer(Outcome o, bool snapshot = false, std::string error = "") {
    ChannelCatalogLoad l;
    l.outcome = o;
    l.catalog = catalogue();
    l.from_snapshot = snapshot;
    l.error = std::move(error);
    return l;
}

}  // namespace

TEST_F(Refresh, VendorRelayFromTheChannelCatalogue) {
    auto s = vendor_settings();
    ASSERT_TRUE(store->save(settings_path, s));
    const std::string saved = testlib::read_text(settings_path);
    Json d = run(s, false, services([](ChannelCatalogRequest) { return answer(Outcome::Loaded); }));
    EXPECT_EQ(d["status"], "ok");
    EXPECT_EQ(d["refresh_status"], "live");
    EXPECT_EQ(d["refresh_source"], "vandrel_website_channel_catalog");
    EXPECT_EQ(d["vandrel_models"], Json::parse(R"(["gpt-a", "gpt-new"])"));
    EXPECT_EQ(d["catalog_version"], "v9");
    EXPECT_TRUE(recorder->last_request.allow_snapshot);
    EXPECT_FALSE(recorder->last_request.force_refresh);
    // The catalogue file is rebuilt from the catalogue's models; settings.json stays as it was.
    ASSERT_EQ(recorder->synced.size(), 1u);
    const auto& p = recorder->synced[0].relayProfiles[0];
    EXPECT_EQ(p.modelList, "gpt-a\ngpt-new");
    EXPECT_EQ(p.model, "");
    EXPECT_EQ(p.contextWindow, "");
    EXPECT_NE(p.modelWindows.find("300000"), std::string::npos);
    EXPECT_EQ(testlib::read_text(settings_path), saved);
    // The vendor road neither reads nor fills the result cache.
    run(s, false, services([](ChannelCatalogRequest) { return answer(Outcome::Loaded); }));
    EXPECT_EQ(recorder->loads, 2);
}

TEST_F(Refresh, VendorRelayOutcomes) {
    auto s = vendor_settings();
    ASSERT_TRUE(store->save(settings_path, s));

    Json stale = run(s, false, services([](ChannelCatalogRequest) { return answer(Outcome::Loaded, true); }));
    EXPECT_EQ(stale["refresh_status"], "stale");
    EXPECT_EQ(stale["refresh_message"], kStaleCatalogMessage);
    EXPECT_EQ(stale["vandrel_models"].size(), 2u);

    for (Outcome o : {Outcome::ScopeChanged, Outcome::Superseded}) {
        recorder->synced.clear();
        Json d = run(s, false, services([o](ChannelCatalogRequest) { return answer(o); }));
        EXPECT_EQ(d.dump(), R"({"status":"superseded"})");
        EXPECT_TRUE(recorder->synced.empty());
    }

    Json failed = run(s, true, services([](ChannelCatalogRequest) {
        return answer(Outcome::Failed, false, "模型网关请求超时，请点击刷新重试");
    }));
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["refresh_status"], "failed");
    EXPECT_EQ(failed["message"], "模型网关请求超时，请点击刷新重试");
    EXPECT_EQ(failed["vandrel_models"], Json::array());
    EXPECT_TRUE(recorder->last_request.force_refresh);

    key_error = "所选本地 API Key 不存在，请重新选择 API Key";
    Json no_key = run(s, false, services([](ChannelCatalogRequest) { return answer(Outcome::Loaded); }));
    EXPECT_EQ(no_key.dump(), R"({"status":"failed","message":"所选本地 API Key 不存在，请重新选择 API Key"})");
}

TEST_F(Refresh, SettingsChangedWhileTheCatalogueLoads) {
    auto s = vendor_settings();
    struct Change {
        const char* name;
        std::function<void(settings::BackendSettings&)> edit;
    };
    const Change changes[] = {
        {"online key", [](settings::BackendSettings& x) { x.vandrelApiKeyId = 43; }},
        {"custom key", [](settings::BackendSettings& x) { x.vandrelCustomApiKeyId = "local-1"; }},
        {"gateway", [](settings::BackendSettings& x) { x.relayProfiles[0].upstreamBaseUrl = "https://other.example"; }},
        {"official", [](settings::BackendSettings& x) {
             settings::settings_set_active_selection(x, settings::ActiveSelection::official_live());
         }},
    };
    // The online key that a first load chose and stored is no switch.
    auto first = vendor_settings();
    first.vandrelApiKeyId.reset();
    {
        ASSERT_TRUE(store->save(settings_path, first));
        auto path = settings_path;
        Json d = run(first, false, services([path, store = store](ChannelCatalogRequest r) {
            r.settings.vandrelApiKeyId = 12;
            EXPECT_TRUE(store->save(path, r.settings));
            return answer(Outcome::Loaded);
        }));
        EXPECT_EQ(d["status"], "ok");
    }
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store->save(settings_path, s));
        auto path = settings_path;
        auto edit = c.edit;
        Json d = run(s, false, services([path, edit, store = store](ChannelCatalogRequest r) {
            edit(r.settings);
            EXPECT_TRUE(store->save(path, r.settings));
            return answer(Outcome::Loaded);
        }));
        EXPECT_EQ(d.dump(), R"({"status":"superseded"})");
    }
}

TEST_F(Refresh, GeneralRoad) {
    // Onboarding not completed: the vendor relay is served from its own list.
    auto s = vendor_settings();
    s.vandrelOnboardingCompleted = false;
    Json own = run(s, false, services(loaded_never()));
    EXPECT_EQ(recorder->loads, 0);
    EXPECT_EQ(own["refresh_status"], "profile");
    EXPECT_EQ(own["refresh_source"], "relay_profile_model_list");

    // Official login: the probe runs even though the profile lists models; a
    // client that cannot be built is answered and not kept.
    settings::settings_set_active_selection(s, settings::ActiveSelection::official_live());
    Json probe = run(s, false, services(loaded_never()));
    EXPECT_EQ(probe["status"], "failed");
    EXPECT_EQ(probe["message"], "no network stack");
    EXPECT_FALSE(probe.contains("refresh_status"));
    run(s, false, services(loaded_never()));
    EXPECT_EQ(recorder->clients, 2);

    // Without settings the probe decides and a forced refresh syncs nothing.
    run(std::nullopt, true, services(loaded_never()));
    EXPECT_TRUE(recorder->synced.empty());
    // With settings a forced refresh syncs; a failing sync is logged, the answer unchanged.
    sync_fails = true;
    auto relay = vendor_settings();
    relay.vandrelOnboardingCompleted = false;
    Json forced = run(relay, true, services(loaded_never()));
    EXPECT_EQ(recorder->synced.size(), 1u);
    EXPECT_EQ(forced["refresh_status"], "profile");
    const std::string log = testlib::read_text(home.data_dir() / "vandrel-vivaze.log");
    EXPECT_NE(log.find("model_catalog.refresh_model_sources_sync_failed"), std::string::npos) << log;
    EXPECT_NE(log.find("disk full"), std::string::npos) << log;
}

TEST(RefreshCache, OneSlotForUnderAMinute) {
    ModelCatalogCache kept;
    const auto t0 = std::chrono::steady_clock::now();
    kept.put(7, Json{{"n", 1}}, t0);
    EXPECT_TRUE(kept.get(7, t0 + std::chrono::milliseconds(59999)));
    EXPECT_FALSE(kept.get(7, t0 + std::chrono::seconds(60)));
    EXPECT_FALSE(kept.get(8, t0));
    kept.put(8, Json{{"n", 2}}, t0);
    EXPECT_FALSE(kept.get(7, t0));
    EXPECT_EQ((*kept.get(8, t0))["n"], 2);
    // Another slot keeps nothing of this one.
    ModelCatalogCache other;
    EXPECT_FALSE(other.get(8, t0));
}

TEST(RefreshCache, KeyFollowsFilesAndModelSettings) {
    testlib::TempDir dir;
    const fs::path home = dir / "codex";
    std::filesystem::create_directories(home);
    auto s = vendor_settings();
    auto p = settings::settings_active_relay_profile(s);
    const auto base = model_catalog_cache_key(home, dir / "settings.json", p, s);
    EXPECT_EQ(model_catalog_cache_key(dir.path() / "codex/./", dir / "settings.json", p, s), base);
    testlib::write_text(home / "config.toml", "model = \"x\"\n");
    const auto with_config = model_catalog_cache_key(home, dir / "settings.json", p, s);
    EXPECT_NE(with_config, base);
    auto edited = p;
    edited.hiddenModels = "gpt-a";
    EXPECT_NE(model_catalog_cache_key(home, dir / "settings.json", edited, s), with_config);
    // Neighbouring texts cannot run together.
    auto a = p, b = p;
    a.id = "ab";
    a.model = "c";
    b.id = "a";
    b.model = "bc";
    EXPECT_NE(model_catalog_cache_key(home, dir / "settings.json", a, std::nullopt),
              model_catalog_cache_key(home, dir / "settings.json", b, std::nullopt));
}
