#include <gtest/gtest.h>

#include "launcher/client_profile.h"
#include "testlib/fixtures.h"

namespace vv::launcher {
namespace {

using settings::ActiveSelection;

settings::CodexClientProfile profile(std::string app, ActiveSelection sel) {
    settings::CodexClientProfile p;
    p.appPath = std::move(app);
    p.codexHome = "/h";
    p.userDataPath = "/u";
    p.activeSelection = std::move(sel);
    return p;
}

void save(const testlib::ScopedHome& home, const settings::BackendSettings& s) {
    ASSERT_TRUE(settings::settings_save(home.data_dir() / "settings.json", s));
}

TEST(ClientProfileTest, WithoutPathsTheSettingsAreAsLoaded) {
    testlib::ScopedHome home;
    auto s = settings::settings_default();
    s.activeSelection = ActiveSelection::official_live();
    s.relayProfilesEnabled = false;
    save(home, s);
    EXPECT_EQ(settings_resolve_client_profile(std::nullopt).activeSelection, ActiveSelection::official_live());
}

TEST(ClientProfileTest, TheFirstSavedEntryForTheSameAppDecides) {
    testlib::ScopedHome home;
    auto s = settings::settings_default();
    s.activeSelection = ActiveSelection::official_live();
    s.relayProfilesEnabled = false;
    s.codexClientProfiles = {profile("/Apps/Codex-Two", ActiveSelection::relay("r1")),
                             profile("/apps/codex-two/app", ActiveSelection::relay("r2"))};
    save(home, s);
    auto got = settings_resolve_client_profile(profile("/apps/codex-two/", ActiveSelection::official_live()));
    EXPECT_EQ(got.activeSelection, ActiveSelection::relay("r1"));
    EXPECT_TRUE(got.relayProfilesEnabled);
    EXPECT_EQ(got.activeRelayId, "r1");
}

TEST(ClientProfileTest, WithoutAMatchThePathsSelectionApplies) {
    testlib::ScopedHome home;  // no settings file: defaults
    auto got = settings_resolve_client_profile(profile("/elsewhere", ActiveSelection::official_live()));
    EXPECT_EQ(got.activeSelection, ActiveSelection::official_live());
    EXPECT_FALSE(got.relayProfilesEnabled);

    auto unset = settings_resolve_client_profile(profile("/elsewhere", ActiveSelection::unset()));
    EXPECT_TRUE(unset.activeSelection.is_unset());
    EXPECT_EQ(unset.relayProfilesEnabled, settings::settings_default().relayProfilesEnabled);
}

TEST(ClientProfileTest, AnUnreadableFileGivesDefaultsWithTheSelection) {
    testlib::ScopedHome home;
    std::filesystem::create_directories(home.data_dir() / "settings.json");  // a folder in its place
    auto got = settings_resolve_client_profile(profile("/x", ActiveSelection::relay("p")));
    EXPECT_EQ(got.activeRelayId, "p");
}

}  // namespace
}  // namespace vv::launcher
