// Applying the effective selection: which writer runs for which selection,
// where it writes, and that the user's own config.toml survives every switch.
#include "relay/apply.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "relay/config_neighbours.h"
#include "relay/relay_config.h"
#include "testlib/fixtures.h"

using namespace vv;
using namespace vv::relay;
using settings::ActiveSelection;
using settings::BackendSettings;
using settings::RelayMode;
using testlib::read_text;
using testlib::write_text;
namespace fs = std::filesystem;

namespace {

RelayProfile direct(std::string id, std::string key) {
    RelayProfile p;
    p.id = id;
    p.name = id;
    p.relayMode = RelayMode::MixedApi;
    p.officialMixApiKey = true;
    p.configContents = "model_provider = \"" + id + "\"\n[model_providers." + id + "]\nbase_url = \"https://" + id + "/v1\"\n";
    p.authContents = "{\"OPENAI_API_KEY\":\"" + key + "\"}";
    p.modelList = id + "-model";
    return p;
}

BackendSettings with(std::vector<RelayProfile> list, ActiveSelection selection) {
    BackendSettings s;
    s.relayProfiles = std::move(list);
    s.activeRelayId = selection.profileId;
    s.activeSelection = selection;
    return s;
}

// A config.toml as developers write them.
const char* const kUserConfig = R"(# Codex settings of a developer
model_reasoning_effort = "high"   # think hard
approval_policy = "on-request"
shell_environment_policy.inherit = "core"
shell_environment_policy.set = { PATH = "/usr/bin", LANG = "C.UTF-8" }
notify = ["notify-send", "Codex"]
instructions = """
Be brief.
[not a table]
"""

[features]
web_search_request = true

# GitHub tools
[mcp_servers.github]
command = "npx"
args = ["-y", "@modelcontextprotocol/server-github"]
env = { GITHUB_TOKEN = "ghp_example" }

[mcp_servers.github.tools.search]
approval = "never"

[profiles.deep]
model = "o3"
model_provider = "openai"
model_reasoning_effort = "high"

[[skills.paths]]
path = "~/skills"

[tui]
notifications = ["agent-turn-complete"]
)";

// The tables and values of the user's file that must come through unchanged.
void expect_user_values(const std::string& text) {
    auto doc = ::toml::parse(text);
    EXPECT_EQ(doc["model_reasoning_effort"].value<std::string>(), "high");
    EXPECT_EQ(doc["approval_policy"].value<std::string>(), "on-request");
    EXPECT_EQ(doc["shell_environment_policy"]["inherit"].value<std::string>(), "core");
    EXPECT_EQ(doc["shell_environment_policy"]["set"]["LANG"].value<std::string>(), "C.UTF-8");
    EXPECT_EQ(doc["notify"][1].value<std::string>(), "Codex");
    EXPECT_EQ(doc["instructions"].value<std::string>(), "Be brief.\n[not a table]\n");
    EXPECT_EQ(doc["features"]["web_search_request"].value<bool>(), true);
    EXPECT_EQ(doc["mcp_servers"]["github"]["env"]["GITHUB_TOKEN"].value<std::string>(), "ghp_example");
    EXPECT_EQ(doc["mcp_servers"]["github"]["tools"]["search"]["approval"].value<std::string>(), "never");
    EXPECT_EQ(doc["profiles"]["deep"]["model_provider"].value<std::string>(), "openai");
    EXPECT_EQ(doc["skills"]["paths"][0]["path"].value<std::string>(), "~/skills");
    EXPECT_EQ(doc["tui"]["notifications"][0].value<std::string>(), "agent-turn-complete");
    for (const char* comment : {"# Codex settings of a developer", "# think hard", "# GitHub tools"})
        EXPECT_NE(text.find(comment), std::string::npos) << comment << "\n" << text;
}

}  // namespace

TEST(Apply, UserConfigSurvivesEverySwitch) {
    testlib::ScopedHome home;
    const fs::path codex = home.path() / ".codex";
    write_text(codex / "config.toml", kUserConfig);
    const auto list = std::vector{direct("alpha", "sk-a"), direct("beta", "sk-b")};
    const ActiveSelection selections[] = {ActiveSelection::relay("alpha"), ActiveSelection::relay("beta"),
                                          ActiveSelection::official_live(), ActiveSelection::relay("alpha")};
    for (const auto& sel : selections) {
        SCOPED_TRACE(settings::active_selection_text(sel));
        auto st = launcher_apply_selection(test_neighbours(), std::nullopt, with(list, sel), 57321);
        ASSERT_TRUE(st) << st.error().user_text_for_tests();
        const std::string text = read_text(codex / "config.toml");
        expect_user_values(text);
        auto doc = ::toml::parse(text);
        if (sel.is_relay()) {
            EXPECT_EQ(doc["model_provider"].value<std::string>(), sel.profileId);
            EXPECT_EQ(doc["model_providers"][sel.profileId]["experimental_bearer_token"].value<std::string>(),
                      sel.profileId == "alpha" ? "sk-a" : "sk-b");
        } else {
            EXPECT_FALSE(doc.contains("model_provider"));
        }
    }
}

TEST(Apply, RoutingTable) {
    struct Case {
        const char* name;
        std::function<RelayProfile()> profile;
        bool computer_use;
        // What the Codex home shows afterwards.
        bool official;      // no model_provider at top level
        bool writes_auth;   // auth.json replaced
        int guard_edits;    // config.toml texts the guard was asked to edit
    };
    auto vandrel = [](std::string auth) {
        auto p = settings::default_relay_profiles().front();
        p.authContents = std::move(auth);
        return p;
    };
    const Case cases[] = {
        {"official mode without a key", [] { auto p = direct("o", "k"); p.relayMode = RelayMode::Official; p.officialMixApiKey = false; p.authContents = ""; return p; }, false, true, false, 0},
        {"official mode with the guard on", [] { auto p = direct("o", "k"); p.relayMode = RelayMode::Official; p.officialMixApiKey = false; p.authContents = ""; return p; }, true, true, false, 1},
        {"official mode with a mixed key takes the relay rows", [] { auto p = direct("o", "k"); p.relayMode = RelayMode::Official; return p; }, false, false, true, 0},
        {"maker's relay in aggregate mode", [&] { auto p = vandrel(R"({"OPENAI_API_KEY":"k"})"); p.relayMode = RelayMode::Aggregate; return p; }, true, false, false, 0},
        {"maker's relay with a blank key", [&] { return vandrel(R"({"OPENAI_API_KEY":"  "})"); }, true, false, false, 0},
        {"maker's relay with a key", [&] { return vandrel(R"({"OPENAI_API_KEY":"k"})"); }, false, false, true, 0},
        {"any other relay", [] { return direct("x", ""); }, false, false, true, 0},
        {"any other relay with the guard on", [] { return direct("x", ""); }, true, false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testlib::ScopedHome home;
        const fs::path codex = home.path() / ".codex";
        write_text(codex / "auth.json", "{\"before\":true}");
        auto p = c.profile();
        auto s = with({p}, ActiveSelection::relay(p.id));
        // The path without auth.json never passes the guard setting on.
        s.computerUseGuardEnabled = c.computer_use;
        auto guard = std::make_shared<CountingGuard>();
        auto st = launcher_apply_selection(test_neighbours(guard), std::nullopt, s, 57321);
        ASSERT_TRUE(st) << st.error().user_text_for_tests();
        EXPECT_EQ(guard->applied, c.guard_edits);
        const std::string config = read_text(codex / "config.toml");
        EXPECT_EQ(config.find("model_provider =") == std::string::npos, c.official) << config;
        EXPECT_EQ(read_text(codex / "auth.json") != "{\"before\":true}", c.writes_auth);
    }
}

TEST(Apply, UnsetWritesNothingAndClientProfilesHaveTheirHome) {
    testlib::ScopedHome home;
    ASSERT_TRUE(launcher_apply_selection(test_neighbours(), std::nullopt, with({direct("a", "k")}, ActiveSelection::unset()), 57321));
    EXPECT_FALSE(fs::exists(home.path() / ".codex"));

    settings::CodexClientProfile client;
    client.codexHome = home.path() / "client-codex";
    ASSERT_TRUE(launcher_apply_selection(test_neighbours(), client, with({direct("a", "k")}, ActiveSelection::relay("a")), 57400));
    EXPECT_TRUE(fs::exists(client.codexHome / "config.toml"));
    EXPECT_FALSE(fs::exists(home.path() / ".codex"));
}

TEST(Apply, OtherEnabledProfilesAndCommonText) {
    testlib::ScopedHome home;
    // The other relays go through the helper's Chat Completions bridge, so the catalogue lists their models.
    auto bridged = [](std::string id) {
        auto p = direct(id, "k");
        p.officialMixApiKey = false;
        return p;
    };
    auto off = bridged("off");
    off.enabled = false;
    off.modelList = "off-model";
    auto same = bridged("a");
    same.modelList = "twin-model";
    auto s = with({direct("a", "k"), off, same, bridged("b")}, ActiveSelection::relay("a"));
    s.relayCommonConfigContents = "  approval_policy = \"never\"\n";
    s.relayContextConfigContents = " ";
    EXPECT_EQ(relay_config_common_text(s), "approval_policy = \"never\"\n");
    s.relayContextConfigContents = "[mcp_servers.x]\ncommand = \"x\"\napproval_policy = \"dup\"";
    EXPECT_EQ(relay_config_common_text(s),
              "approval_policy = \"never\"\n\n[mcp_servers.x]\ncommand = \"x\"\napproval_policy = \"dup\"\n");
    ASSERT_TRUE(launcher_apply_selection(test_neighbours(), std::nullopt, s, 57321));
    const std::string cache = read_text(home.path() / ".codex" / "models_cache.json");
    EXPECT_NE(cache.find("\"b-model\""), std::string::npos);
    EXPECT_EQ(cache.find("off-model"), std::string::npos);
    EXPECT_EQ(cache.find("twin-model"), std::string::npos);
    const std::string config = read_text(home.path() / ".codex" / "config.toml");
    EXPECT_NE(config.find("approval_policy = \"never\""), std::string::npos) << config;
    EXPECT_NE(config.find("[mcp_servers.x]"), std::string::npos) << config;
}

// A relay profile's key goes only where the user pointed it: a pure or mixed
// API profile with an upstream address alone is reached through the helper,
// and one with no address at all is refused before anything is written (a
// provider table without base_url sends Codex's key to its default endpoint).
TEST(Apply, RelayKeyNeverGoesToADefaultEndpoint) {
    struct Case {
        const char* name;
        RelayMode mode;
        std::string upstream;
        bool applied;
    };
    const Case cases[] = {
        {"pure API with its upstream address only", RelayMode::PureApi, "https://up.example/v1", true},
        {"mixed API with its upstream address only", RelayMode::MixedApi, "https://up.example/v1", true},
        {"pure API without any address", RelayMode::PureApi, "", false},
        {"mixed API without any address", RelayMode::MixedApi, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testlib::ScopedHome home;
        const fs::path codex = home.path() / ".codex";
        write_text(codex / "config.toml", "model = \"before\"\n");
        RelayProfile p;
        p.id = "up";
        p.name = "Up relay";
        p.relayMode = c.mode;
        p.upstreamBaseUrl = c.upstream;
        p.authContents = R"({"OPENAI_API_KEY":"sk-up"})";
        p.modelList = "up-model";
        ASSERT_TRUE(relay_config_normalize_profile(p));
        auto st = launcher_apply_selection(test_neighbours(), std::nullopt, with({p}, ActiveSelection::relay("up")), 57321);
        ASSERT_EQ(st.has_value(), c.applied) << (st ? "" : st.error().user_text_for_tests());
        const std::string config = read_text(codex / "config.toml");
        if (!c.applied) {
            EXPECT_NE(st.error().message().find("供应商「Up relay」没有填写 API 地址"), std::string::npos);
            EXPECT_EQ(config, "model = \"before\"\n");
            continue;
        }
        auto doc = ::toml::parse(config);
        EXPECT_EQ(doc["model_providers"][doc["model_provider"].value_or(std::string())]["base_url"].value_or(std::string()),
                  "http://127.0.0.1:57321/v1")
            << config;
    }
}
