#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "async/runtime.h"
#include "page/pet_overlay.h"
#include "page/renderer_payload.h"
#include "testlib/fixtures.h"

namespace vv::page {
namespace {

std::string asset(const std::string& name) {
    std::ifstream in(std::string(VV_SOURCE_DIR) + "/assets/page/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// sha256sum of a file made of the version, the runtime and the guard template.
std::string sha256sum_of(const std::string& bytes) {
    testlib::TempDir dir;
    testlib::write_text(dir / "joined", bytes);
    std::string cmd = "sha256sum " + (dir / "joined").string();
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[128] = {0};
    std::string out = p && std::fgets(buf, sizeof buf, p) ? std::string(buf) : std::string();
    if (p) ::pclose(p);
    return out.substr(0, 64);
}

TEST(RendererRevision, FingerprintsTheEmbeddedFilesByteForByte) {
    const std::string runtime = asset("renderer-runtime.js");
    const std::string guard = asset("revision-guard.js");
    ASSERT_FALSE(runtime.empty());
    EXPECT_EQ(renderer_runtime_script(), runtime);
    EXPECT_EQ(revision_guard_template(), guard);
    EXPECT_TRUE(runtime.ends_with("\n"));
    EXPECT_TRUE(guard.ends_with("\n"));
    EXPECT_EQ(renderer_revision(), sha256sum_of("2.1.19" + runtime + guard));
    EXPECT_EQ(&renderer_revision(), &renderer_revision());
    std::string flipped = runtime;
    flipped[flipped.size() / 2] ^= 1;
    EXPECT_NE(renderer_revision_of("2.1.19", flipped, guard), renderer_revision());
    EXPECT_NE(renderer_revision_of("2.1.19", runtime, guard + " "), renderer_revision());
}

TEST(RendererRevision, TheGuardCarriesTheRevisionAsAJsonString) {
    EXPECT_EQ(renderer_revision_guard_of("a __VV_RENDERER_REVISION__ b __VV_RENDERER_REVISION__", "f00"),
              "a \"f00\" b \"f00\"");
    std::string guard = renderer_revision_guard();
    EXPECT_EQ(guard.find(kRevisionPlaceholder), std::string::npos);
    EXPECT_NE(guard.find("\"" + renderer_revision() + "\""), std::string::npos);
}

TEST(RendererPayload, GuardedBlockWithThePageGlobals) {
    settings::BackendSettings s = settings::settings_default();
    s.activeSelection = settings::ActiveSelection::relay("r1");
    s.codexAppPetRealMouseLook = true;
    s.relayProfiles.push_back(settings::RelayProfile{});
    s.relayProfiles.back().apiKey = "sk-secret-never-in-the-page";
    std::string payload = build_renderer_payload(4321, s);
    EXPECT_TRUE(payload.starts_with("if (" + renderer_revision_guard() + ") {\n")) << payload.substr(0, 80);
    EXPECT_TRUE(payload.ends_with(std::string(renderer_runtime_script()) + "\n}"));
    EXPECT_NE(payload.find("\"helperBaseUrl\":\"http://127.0.0.1:4321\""), std::string::npos);
    EXPECT_NE(payload.find("\"officialMode\":false"), std::string::npos);
    EXPECT_NE(payload.find("\"codexAppPetRealMouseLook\":true"), std::string::npos);
    EXPECT_EQ(payload.find("sk-secret"), std::string::npos);
    s.activeSelection = settings::ActiveSelection::official_live();
    EXPECT_NE(build_renderer_payload(4321, s).find("\"officialMode\":true"), std::string::npos);
}

TEST(PetOverlay, TheLogSaysTheFirstFailureAndTheRecovery) {
    testlib::ScopedHome home;
    OverlaySyncState state;
    const Status outcomes[] = {fail("first"), fail("second"), Status{}, Status{}, fail("third")};
    for (const auto& o : outcomes) pet_overlay_sync_log(state, 9229, 57321, o);
    std::string log = testlib::read_text(home.data_dir() / "vandrel-vivaze.log");
    auto count = [&](const std::string& e) {
        int n = 0;
        for (auto at = log.find(e); at != std::string::npos; at = log.find(e, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("pet.real_mouse_overlay_sync_failed"), 2);
    EXPECT_EQ(count("pet.real_mouse_overlay_sync_recovered"), 1);
    EXPECT_NE(log.find("message=first"), std::string::npos);
    EXPECT_EQ(log.find("message=second"), std::string::npos);
    EXPECT_NE(log.find("message=third"), std::string::npos);
}

TEST(PetOverlay, TheOverlayScriptCarriesItsSettings) {
    std::string script = pet_overlay_script(4321, true);
    EXPECT_EQ(script.find("__VV_PET_OVERLAY_CONFIG__"), std::string::npos);
    EXPECT_NE(script.find("\"helperBaseUrl\":\"http://127.0.0.1:4321\""), std::string::npos);
    EXPECT_NE(script.find("\"realMouseLook\":true"), std::string::npos);
    EXPECT_FALSE(no_cursor_source()());
}

TEST(PetOverlay, ThePassEvaluatesInEveryOverlayPageAndReportsAFailure) {
    async::Runtime rt{async::RuntimeOptions{2, 2}};
    auto evaluated = std::make_shared<std::vector<std::string>>();
    PetDevtools d;
    d.overlay_pages = [](std::uint16_t) -> Task<Result<std::vector<OverlayPage>>> {
        co_return std::vector<OverlayPage>{{"A", "ws://a"}, {"B", "ws://b"}};
    };
    d.evaluate = [evaluated](std::string url, std::string, bool await_promise) -> Task<Result<Json>> {
        evaluated->push_back(url + (await_promise ? " awaited" : ""));
        if (url == "ws://b") co_return fail("Runtime.evaluate raised an exception: {}");
        co_return Json::object();
    };
    auto r = rt.block_on_for_tests(pet_overlay_sync(1, 2, false, d));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to evaluate pet overlay script in target B (Runtime.evaluate raised an exception: {})");
    EXPECT_EQ(*evaluated, (std::vector<std::string>{"ws://a awaited", "ws://b awaited"}));

    PetDevtools none = d;
    none.overlay_pages = [](std::uint16_t) -> Task<Result<std::vector<OverlayPage>>> { co_return std::vector<OverlayPage>{}; };
    EXPECT_TRUE(rt.block_on_for_tests(pet_overlay_sync(1, 2, false, none)));
}

}  // namespace
}  // namespace vv::page
