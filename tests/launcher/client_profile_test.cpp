#include <gtest/gtest.h>

#include "launcher/client_profile.h"
#include "testlib/fixtures.h"
#include "testlib/profiles_as_read.h"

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

void save(const settings::Store& store, const testlib::ScopedHome& home, const settings::BackendSettings& s) {
    ASSERT_TRUE(store.save(home.data_dir() / "settings.json", s));
}

TEST(ClientProfileTest, WithoutPathsTheSettingsAreAsLoaded) {
    testlib::ScopedHome home;
    const auto store = testlib::profiles_as_read_store();
    auto s = settings::settings_default();
    s.activeSelection = ActiveSelection::official_live();
    s.relayProfilesEnabled = false;
    save(*store, home, s);
    EXPECT_EQ(settings_resolve_client_profile(*store, std::nullopt).activeSelection, ActiveSelection::official_live());
}

TEST(ClientProfileTest, TheFirstSavedEntryForTheSameAppDecides) {
    testlib::ScopedHome home;
    const auto store = testlib::profiles_as_read_store();
    auto s = settings::settings_default();
    s.activeSelection = ActiveSelection::official_live();
    s.relayProfilesEnabled = false;
    s.codexClientProfiles = {profile("/Apps/Codex-Two", ActiveSelection::relay("r1")),
                             profile("/apps/codex-two/app", ActiveSelection::relay("r2"))};
    save(*store, home, s);
    auto got = settings_resolve_client_profile(*store, profile("/apps/codex-two/", ActiveSelection::official_live()));
    EXPECT_EQ(got.activeSelection, ActiveSelection::relay("r1"));
    EXPECT_TRUE(got.relayProfilesEnabled);
    EXPECT_EQ(got.activeRelayId, "r1");
}

TEST(ClientProfileTest, WithoutAMatchThePathsSelectionApplies) {
    testlib::ScopedHome home;  // no settings file: defaults
    const auto store = testlib::profiles_as_read_store();
    auto got = settings_resolve_client_profile(*store, profile("/elsewhere", ActiveSelection::official_live()));
    EXPECT_EQ(got.activeSelection, ActiveSelection::official_live());
    EXPECT_FALSE(got.relayProfilesEnabled);

    auto unset = settings_resolve_client_profile(*store, profile("/elsewhere", ActiveSelection::unset()));
    EXPECT_TRUE(unset.activeSelection.is_unset());
    EXPECT_EQ(unset.relayProfilesEnabled, settings::settings_default().relayProfilesEnabled);
}

TEST(ClientProfileTest, AnUnreadableFileGivesDefaultsWithTheSelection) {
    testlib::ScopedHome home;
    const auto store = testlib::profiles_as_read_store();
    std::filesystem::create_directories(home.data_dir() / "settings.json");  // a folder in its place
    auto got = settings_resolve_client_profile(*store, profile("/x", ActiveSelection::relay("p")));
    EXPECT_EQ(got.activeRelayId, "p");
}

}  // namespace
}  // namespace vv::launcher
