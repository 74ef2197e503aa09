// A request's plan comes from a snapshot that is shared while its files stay
// as they were and rebuilt as soon as one changes: one proxy serving request
// after request follows every edit of the settings, the model routes
// included.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "async/runtime.h"
#include "proxy/diagnostics.h"
#include "proxy/fake_relay.h"
#include "proxy/plan_snapshot.h"
#include "proxy/protocol_proxy.h"
#include "testlib/catalog_rules.h"
#include "testlib/fixtures.h"
#include "testlib/settings_store.h"

namespace vv::proxy {
namespace {

using testing::Conn;
using testing::FakeRelay;
using testing::SeenRequest;

Json relay_profile(const std::string& id, const std::string& base, const std::string& models) {
    return Json{{"id", id},
                {"name", "Relay " + id},
                {"upstreamBaseUrl", base},
                {"apiKey", "sk-" + id},
                {"relayMode", "pureApi"},
                {"modelList", models},
                {"configContents",
                 "model_provider = \"" + id + "\"\n[model_providers." + id + "]\nbase_url = \"" + base + "\"\n"}};
}

Json settings_doc(Json profiles, const std::string& active) {
    return Json{{"relayProfiles", std::move(profiles)},
                {"activeRelayId", active},
                {"relayProfilesEnabled", true},
                {"activeSelection", Json{{"kind", "relay"}, {"profileId", active}}}};
}

class Sink final : public helper::AnswerSink {
public:
    boost::asio::awaitable<Status> head(helper::UpstreamHead) override { co_return Status{}; }
    boost::asio::awaitable<Status> chunk(std::string_view) override { co_return Status{}; }
    boost::asio::awaitable<Status> end(std::optional<Error>) override { co_return Status{}; }
};

class PlanSnapshotTest : public ::testing::Test {
protected:
    std::filesystem::path settings_path() const { return home_.data_dir() / "settings.json"; }
    void write(const Json& doc) { testlib::write_text(settings_path(), doc.dump(2)); }
    // Files written a moment ago are read again until they have settled; then
    // the snapshot is kept. Builds until it is.
    std::shared_ptr<const PlanSnapshot> kept_snapshot(PlanSnapshots& snapshots) const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < give_up) {
            (void)snapshots.build(settings_path(), std::nullopt);
            if (auto kept = snapshots.current(settings_path(), std::nullopt)) return kept;
            std::this_thread::yield();
        }
        return nullptr;
    }

    testlib::ScopedHome home_;
};

// Who answered each request, in order.
std::vector<std::string> answered_by(FakeRelay& relay) {
    std::vector<std::string> out;
    for (const SeenRequest& r : relay.requests()) out.push_back(r.header("authorization"));
    return out;
}

TEST_F(PlanSnapshotTest, OneProxyFollowsEveryEditOfTheSettings) {
    FakeRelay relay([](Conn& c, const SeenRequest&) { c.answer(200, "application/json", R"({"ok":true})"); });
    const std::string base = relay.base_url("/v1");
    ProtocolProxyOptions options;
    options.settings_path = settings_path();
    ProtocolProxy proxy(testlib::relay_rules_store(), testlib::catalog_rules_shared(),
                        std::make_shared<ForwardingState>(std::make_shared<service::ApiClients>()), options);
    async::Runtime rt;
    auto ask = [&](const std::string& model) {
        helper::ProxyRequest r;
        r.method = "POST";
        r.path = "/v1/responses";
        r.body = R"({"model":")" + model + R"(","input":"hi"})";
        Sink sink;
        return rt.block_on_for_tests([&]() -> boost::asio::awaitable<Status> { co_return co_await proxy.forward_responses(r, sink); }());
    };

    write(settings_doc(Json::array({relay_profile("a", base, "ma"), relay_profile("b", base, "mb")}), "a"));
    ASSERT_TRUE(ask("ma"));
    ASSERT_TRUE(ask("mb"));  // b's model: the route goes to b
    // The active relay changes, and b no longer offers mb but mc.
    write(settings_doc(Json::array({relay_profile("a", base, "ma"), relay_profile("b", base, "mc")}), "b"));
    ASSERT_TRUE(ask("ma"));  // now a's model is another relay's
    ASSERT_TRUE(ask("mb"));  // nobody lists mb: the active relay b serves it
    ASSERT_TRUE(ask("mc"));
    EXPECT_EQ(answered_by(relay), (std::vector<std::string>{"Bearer sk-a", "Bearer sk-b", "Bearer sk-a", "Bearer sk-b",
                                                            "Bearer sk-b"}));
}

TEST_F(PlanSnapshotTest, KeptWhileTheFileIsUnchangedAndDroppedWhenItChanges) {
    write(settings_doc(Json::array({relay_profile("a", "https://a.example/v1", "ma")}), "a"));
    PlanSnapshots snapshots(testlib::relay_rules_store(), testlib::catalog_rules_shared());
    EXPECT_EQ(snapshots.current(settings_path(), std::nullopt), nullptr);
    std::shared_ptr<const PlanSnapshot> kept = kept_snapshot(snapshots);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->settings->activeRelayId, "a");
    EXPECT_EQ(snapshots.current(settings_path(), std::nullopt), kept);  // the same snapshot, shared

    write(settings_doc(Json::array({relay_profile("a", "https://a.example/v1", "ma"),
                                    relay_profile("b", "https://b.example/v1", "mb")}),
                       "b"));
    EXPECT_EQ(snapshots.current(settings_path(), std::nullopt), nullptr);
    auto fresh = snapshots.build(settings_path(), std::nullopt);
    EXPECT_EQ(fresh->settings->activeRelayId, "b");
    EXPECT_TRUE(fresh->models.find("ma"));
    EXPECT_FALSE(fresh->models.find("mb"));  // the active relay's own
}

// A request that names no Codex home of its own gets the one the snapshot
// found, and the snapshot is made again when what decides it changes:
// CODEX_HOME, or the test instance's description.
TEST_F(PlanSnapshotTest, TheRequestsCodexHomeIsKeptUntilWhatDecidesItChanges) {
    write(settings_doc(Json::array({relay_profile("a", "https://a.example/v1", "ma")}), "a"));
    testlib::TempDir first, second;
    std::optional<testlib::ScopedEnv> env(std::in_place, "CODEX_HOME", first.path().string());
    PlanSnapshots snapshots(testlib::relay_rules_store(), testlib::catalog_rules_shared());
    auto kept = kept_snapshot(snapshots);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->codex_home_for(std::nullopt), first.path());
    helper::ClientPaths own;
    own.codex_home = second.path() / "own";
    EXPECT_EQ(kept->codex_home_for(own), own.codex_home);

    env.reset();
    env.emplace("CODEX_HOME", second.path().string());
    EXPECT_EQ(snapshots.current(settings_path(), std::nullopt), nullptr);
    kept = kept_snapshot(snapshots);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->codex_home, second.path());

    // A broken description is no home at all: none is told rather than the
    // real installation's.
    testlib::write_text(home_.data_dir() / "codex-instance.json", "{not json");
    EXPECT_EQ(snapshots.current(settings_path(), std::nullopt), nullptr);
    kept = kept_snapshot(snapshots);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->codex_home, std::filesystem::path());
}

}  // namespace
}  // namespace vv::proxy
