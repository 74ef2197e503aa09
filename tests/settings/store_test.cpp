// settings.json: load with migration, normalisation and selection derivation,
// save, the raw document and the model-protocol memory.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "platform/fs.h"
#include "settings/settings.h"
#include "support/file_cache.h"
#include "testlib/fixtures.h"
#include "testlib/settings_store.h"

using namespace vv;
using namespace vv::settings;
using testlib::read_text;
using testlib::write_text;

namespace {

Json P(std::string_view text) { return *json::parse(text); }

class SettingsStore : public ::testing::Test {
protected:
    testlib::ScopedHome home;
    fs::path path = home.data_dir() / "settings.json";
    std::shared_ptr<const Store> store = testlib::relay_rules_store();

    void write(const std::string& text) { write_text(path, text); }
    BackendSettings load() {
        auto r = store->load(path);
        EXPECT_TRUE(r) << r.error().chain_text();
        return r ? *r : settings_default();
    }
    Json stored() { return P(read_text(path)); }
    std::vector<fs::path> set_aside_files() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(path.parent_path()))
            if (e.path().filename().string().starts_with("settings.json.bad-")) out.push_back(e.path());
        return out;
    }
    std::string log() { return read_text(home.data_dir() / "vandrel-vivaze.log"); }
};

// Returns once the file has stood unchanged long enough for a store to keep
// what it loads from it: the moment is the file's own last change plus the
// settle time, so nothing is guessed.
void wait_until_kept(const fs::path& path) {
    const platform::FileIdentity file = platform::file_identity(path);
    const std::int64_t kept_from = std::max(file.mtime_ns, file.ctime_ns) + support::kFileCacheSettleNs;
    const std::int64_t left = kept_from - platform::file_clock_now_ns();
    if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

// Rules of a test's own, told apart from the relay's by what they leave: every
// loaded profile is marked in its user agent and keeps its relay mode.
class MarkingRules final : public ProfileRules {
public:
    Status normalize(RelayProfile& p) const override {
        p.userAgent = "marked";
        return {};
    }
    bool routes_via_chat_base_url(const RelayProfile&) const override { return false; }
};

std::vector<std::string> keys_of(const Json& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
}

RelayProfile profile(std::string id, std::string name, RelayMode mode = RelayMode::MixedApi) {
    RelayProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.relayMode = mode;
    return p;
}

// A document as the manager program writes it: several relays, an aggregate
// and a client profile, plus a key this version does not know.
const char* kRealistic = R"({
  "vandrelOnboardingCompleted": true,
  "vandrelApiKeyId": 12,
  "vandrelApiKeyName": "laptop",
  "vandrelApiKeyMasked": "sk-…abcd",
  "codexAppPath": "/opt/Codex",
  "codexClientProfiles": [
    {"appPath": "/opt/CodexBeta", "codexHome": "/home/u/.codex-beta", "userDataPath": "/home/u/.beta-ud",
     "debugPort": 9333, "helperPort": 57400, "activeSelection": {"kind": "relay", "profileId": "fast"}}
  ],
  "providerSyncEnabled": false,
  "relayProfilesEnabled": true,
  "activeSelection": {"kind": "relay", "profileId": "pool"},
  "launchMode": "patch",
  "relayProfiles": [
    {"id": "fast", "name": "Fast relay", "upstreamBaseUrl": "https://fast.example/v1", "relayMode": "mixedApi",
     "configContents": "model_provider = \"fast\"\nmodel = \"gpt-5\"\n\n[model_providers.fast]\nname = \"fast\"\nbase_url = \"https://fast.example/v1\"\n",
     "modelList": "gpt-5\ngpt-5-mini", "modelAliases": "{\"gpt-5\":\"GPT 5（需本地代理）\"}"},
    {"id": "chat", "name": "Chat relay", "upstreamBaseUrl": "https://chat.example/v1", "protocol": "chatCompletions",
     "relayMode": "mixedApi", "configContents": "model = \"qwen\"\n", "modelList": "qwen[128k]", "userAgent": "ua/1"},
    {"id": "pool", "name": "Pool", "relayMode": "aggregate", "configContents": "model = \"gpt-5\"\n"}
  ],
  "relayCommonConfigContents": "approval_policy = \"never\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n\n[tui]\ntheme = \"dark\"\n",
  "activeRelayId": "pool",
  "aggregateRelayProfiles": [
    {"id": "pool", "name": "Pool", "strategy": "weightedRoundRobin",
     "members": [{"relayId": "fast", "weight": 3}, {"relayId": "chat"}]}
  ],
  "activeAggregateRelayId": "pool",
  "managerWindow": {"x": 10},
  "providerSyncDefaultVersion": 1
})";

}  // namespace

TEST_F(SettingsStore, MissingFileGivesTheRecordDefault) {
    EXPECT_EQ(load(), settings_default());
    auto doc = settings_load_document_for_tests(path);
    ASSERT_TRUE(doc);
    Json want = *backend_settings_serialize(settings_default());
    want["providerSyncDefaultVersion"] = 1;  // every written document carries the marker
    EXPECT_EQ(*doc, want);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(SettingsStore, UnusableContentLoadsAsDefaultsAndIsKeptOnSave) {
    for (const std::string content : {"[1, 2]", "null", "{not json", "\"text\""}) {
        write(content);
        EXPECT_EQ(load(), settings_default()) << content;
        Json want = *backend_settings_serialize(settings_default());
        want["providerSyncDefaultVersion"] = 1;
        EXPECT_EQ(*settings_load_document_for_tests(path), want) << content;
        // Loading moves nothing; the next write keeps the old bytes aside.
        EXPECT_TRUE(set_aside_files().empty());
        ASSERT_TRUE(store->save(path, settings_default()));
        auto aside = set_aside_files();
        ASSERT_EQ(aside.size(), 1u) << content;
        EXPECT_EQ(read_text(aside[0]), content);
        fs::remove(aside[0]);
        EXPECT_TRUE(backend_settings_deserialize(stored()));
    }
    EXPECT_NE(log().find("settings.unreadable_set_aside"), std::string::npos);
}

TEST_F(SettingsStore, AFileThatCannotBeReadIsSaidWithItsCause) {
    const struct {
        std::string content;
        const char* cause;  // the start of what unreadable_cause gives; null: readable
    } cases[] = {
        {"", "unexpected end of input"},
        {"{\"relayProfiles\": [{\"id\": \"a\", \"na", "invalid string"},
        {std::string(100000, '['), "nesting deeper than"},
        {"[1, 2]", "not a JSON object (sequence)"},
        {R"({"launchMode": "sideways"})", "unknown variant `sideways`"},
        {R"({"launchMode": "relay"})", nullptr},
    };
    for (const auto& c : cases) {
        write(c.content);
        const std::string before = read_text(path);
        EXPECT_EQ(load().launchMode, c.cause ? settings_default().launchMode : LaunchMode::Relay);
        auto cause = store->unreadable_cause(path);
        if (!c.cause) {
            EXPECT_EQ(cause, std::nullopt) << c.content.substr(0, 40);
            continue;
        }
        ASSERT_TRUE(cause) << c.content.substr(0, 40);
        EXPECT_TRUE(cause->starts_with(c.cause)) << *cause;
        EXPECT_EQ(read_text(path), before) << "the user's file is left as it is";
        const std::string all = log();
        const auto at = all.rfind(" settings.unreadable_defaults_used ");
        ASSERT_NE(at, std::string::npos);
        const std::string line = all.substr(at, all.find('\n', at) - at);
        EXPECT_NE(line.find("path=" + path.string()), std::string::npos) << line;
    }
    fs::remove(path);
    EXPECT_EQ(store->unreadable_cause(path), std::nullopt) << "a missing file means the defaults";
    EXPECT_EQ(settings_unreadable_message(path, "expected value"),
              "设置文件 " + path.string() + " 无法读取，暂用默认设置：expected value");
}

TEST_F(SettingsStore, NotUtf8IsAnError) {
    write("{\"codexAppPath\": \"\xff\"}");
    auto r = store->load(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to read settings " + path.string());
    EXPECT_FALSE(settings_load_document_for_tests(path));
    fs::remove(path);
    fs::create_directories(path);  // a folder where the file should be: a read error, not the defaults
    EXPECT_FALSE(store->load(path));
}

TEST_F(SettingsStore, WhatIsNotARegularFileIsSaidWithItsCause) {
    const auto target = home.data_dir() / "elsewhere.json";
    fs::create_directories(home.data_dir());
    const struct {
        const char* name;
        std::function<void()> make;
        const char* cause;  // what the cause's chain ends with
    } cases[] = {
        {"dangling link", [&] { fs::create_symlink(target, path); }, "符号链接指向的文件不存在"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "不是普通文件（是命名管道）"},
        {"directory", [&] { fs::create_directories(path); }, "不是普通文件（是目录）"},
        {"link to a device", [&] { fs::create_symlink("/dev/zero", path); }, "不是普通文件（是设备）"},
        {"larger than any settings file", [&] { write(std::string(16u << 20, ' ') + "{}"); }, "文件超过 16777216 字节上限"},
        {"not UTF-8", [&] { write("{\"codexAppPath\": \"\xff\"}"); }, "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove_all(path, ec);
        c.make();
        auto cause = store->unreadable_cause(path);
        ASSERT_TRUE(cause) << c.name;
        EXPECT_TRUE(cause->starts_with("failed to read settings " + path.string() + ": ")) << *cause;
        EXPECT_TRUE(cause->ends_with(c.cause)) << c.name << ": " << *cause;
    }
    // A link to a regular file is followed.
    fs::remove_all(path);
    write_text(target, R"({"launchMode": "relay"})");
    fs::create_symlink(target, path);
    EXPECT_EQ(store->unreadable_cause(path), std::nullopt);
    EXPECT_EQ(load().launchMode, LaunchMode::Relay);
}

TEST_F(SettingsStore, ByteOrderMarkIsSkipped) {
    write("\xEF\xBB\xBF{\"codexAppPath\": \"/opt/C\", \"providerSyncDefaultVersion\": 1}");
    EXPECT_EQ(load().codexAppPath, "/opt/C");
}

TEST_F(SettingsStore, RecordThatDoesNotReadGivesNormalisedDefaultsWithDerivation) {
    write(R"({"launchMode": "sideways", "relayProfilesEnabled": false})");
    BackendSettings s = load();
    EXPECT_EQ(s.launchMode, LaunchMode::Patch);
    // The defaults say relay profiles are on; the derivation uses the record's values.
    EXPECT_EQ(s.activeSelection, ActiveSelection::relay("default"));
    EXPECT_FALSE(s.codexAppNativeMenuPlacement);
    // Without the legacy keys in the file there is nothing to derive from.
    write(R"({"launchMode": "sideways", "unrelated": 1})");
    EXPECT_TRUE(load().activeSelection.is_unset());
    // Saving over such a document keeps it aside.
    ASSERT_TRUE(store->save(path, load()));
    ASSERT_EQ(set_aside_files().size(), 1u);
    EXPECT_EQ(P(read_text(set_aside_files()[0]))["launchMode"], "sideways");
}

TEST_F(SettingsStore, LegacySelectionDerivation) {
    struct Case {
        const char* doc;
        ActiveSelection want;
    } cases[] = {
        {R"({"relayProfilesEnabled": true, "activeRelayId": "  r1 ", "relayProfiles": []})",
         ActiveSelection::relay("r1")},
        {R"({"relayProfilesEnabled": false, "activeRelayId": "r1"})", ActiveSelection::official_live()},
        {R"({"relayProfilesEnabled": true, "activeRelayId": "   "})", ActiveSelection::unset()},
        {R"({"activeRelayId": "x"})", ActiveSelection::relay("x")},
        {R"({"relayProfilesEnabled": false, "activeSelection": {"kind": "unset"}})", ActiveSelection::unset()},
        {R"({"relayProfilesEnabled": false, "activeSelection": {"kind": "relay", "profileId": "p"}})",
         ActiveSelection::relay("p")},
        {R"({"codexAppPath": "x"})", ActiveSelection::unset()},
    };
    for (const auto& c : cases) {
        write(std::string(c.doc));
        EXPECT_EQ(load().activeSelection, c.want) << c.doc;
    }
}

TEST_F(SettingsStore, ProviderSyncMigration) {
    struct Case {
        const char* marker;  // JSON text or nullptr for none
        bool want;
    } cases[] = {{nullptr, true}, {"0", true}, {"1.0", true}, {"\"1\"", true},
                 {"null", true},  {"-1", true}, {"1", false},  {"2", false}};
    for (const auto& c : cases) {
        std::string doc = "{\"providerSyncEnabled\": false";
        if (c.marker) doc += std::string(", \"providerSyncDefaultVersion\": ") + c.marker;
        doc += "}";
        write(doc);
        EXPECT_EQ(load().providerSyncEnabled, c.want) << doc;
        Json raw = *settings_load_document_for_tests(path);
        EXPECT_EQ(raw["providerSyncEnabled"], c.want) << doc;
        if (c.want) {
            EXPECT_EQ(raw["providerSyncDefaultVersion"], 1) << doc;
        }
    }
    Json doc = P(R"({"a": 1, "providerSyncEnabled": false, "b": 2})");
    settings_migrate_provider_sync(doc);
    EXPECT_EQ(doc.dump(), R"({"a":1,"providerSyncEnabled":true,"b":2,"providerSyncDefaultVersion":1})");
}

TEST_F(SettingsStore, SaveRebuildsTheFileFromTheRecord) {
    write(kRealistic);
    BackendSettings s = load();
    ASSERT_TRUE(store->save(path, s));
    Json doc = stored();
    EXPECT_EQ(keys_of(doc).size(), 48u);
    EXPECT_EQ(keys_of(doc).back(), "providerSyncDefaultVersion");
    EXPECT_EQ(doc["providerSyncDefaultVersion"], 1);
    EXPECT_FALSE(doc.contains("managerWindow"));
    EXPECT_EQ(read_text(path).back(), '}');  // no newline after the closing brace
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // What was saved loads back as what was loaded.
    EXPECT_EQ(load(), s);
    EXPECT_FALSE(load().providerSyncEnabled);
    EXPECT_TRUE(set_aside_files().empty());
}

TEST_F(SettingsStore, RealisticRoundTrip) {
    write(kRealistic);
    BackendSettings s = load();
    EXPECT_TRUE(s.vandrelOnboardingCompleted);
    EXPECT_EQ(s.vandrelApiKeyId, 12u);
    ASSERT_EQ(s.codexClientProfiles.size(), 1u);
    EXPECT_EQ(s.codexClientProfiles[0].helperPort, 57400);
    ASSERT_EQ(s.relayProfiles.size(), 3u);
    EXPECT_EQ(s.activeSelection, ActiveSelection::relay("pool"));
    // The alias suffix is gone, the window suffix moved to modelWindows.
    EXPECT_EQ(P(s.relayProfiles[0].modelAliases), P(R"({"gpt-5": "GPT 5"})"));
    EXPECT_EQ(s.relayProfiles[1].modelList, "qwen");
    EXPECT_EQ(P(s.relayProfiles[1].modelWindows), P(R"({"qwen": "128000"})"));
    // The MCP table moved to the context text.
    EXPECT_EQ(s.relayCommonConfigContents, "approval_policy = \"never\"\n\n[tui]\ntheme = \"dark\"\n");
    EXPECT_EQ(s.relayContextConfigContents, "[mcp_servers.docs]\ncommand = \"docs\"\n");
    auto aggregate = settings_active_aggregate_profile(s);
    ASSERT_TRUE(aggregate);
    EXPECT_EQ(aggregate->members.size(), 2u);
    EXPECT_EQ(aggregate->members[1].weight, 1u);
    // Normalising a loaded record again changes nothing.
    EXPECT_EQ(store->normalize(s), s);
}

TEST_F(SettingsStore, ContextTablesMoveToTheContextText) {
    BackendSettings s = settings_default();
    s.relayCommonConfigContents =
        "model = \"m\"\r\n[mcp_servers.a]\ncommand = \"x\"\nargs = []\n[profiles.p]\nmodel = \"n\"\n"
        "[skills]\nx = 1\n[plugins.p]\nenabled = true\n[[mcp_servers.list]]\nname = \"y\"\n";
    s.relayContextConfigContents = "\n[skills.old]\npath = \"/s\"\n\n";
    BackendSettings n = store->normalize(s);
    EXPECT_EQ(n.relayCommonConfigContents,
              "model = \"m\"\n[profiles.p]\nmodel = \"n\"\n[skills]\nx = 1\n[[mcp_servers.list]]\nname = \"y\"\n");
    EXPECT_EQ(n.relayContextConfigContents,
              "[skills.old]\npath = \"/s\"\n\n[mcp_servers.a]\ncommand = \"x\"\nargs = []\n[plugins.p]\nenabled = true\n");
    EXPECT_EQ(store->normalize(n).relayCommonConfigContents, n.relayCommonConfigContents);
    EXPECT_EQ(store->normalize(n).relayContextConfigContents, n.relayContextConfigContents);
}

TEST_F(SettingsStore, ContextSplitRespectsMultiLineStrings) {
    BackendSettings s = settings_default();
    // A prompt whose text holds a line that looks like a context table header.
    s.relayCommonConfigContents = "instructions = \"\"\"\nUse these:\n[mcp_servers.fake]\nand more\n\"\"\"\n[tui]\nx = 1\n";
    BackendSettings n = store->normalize(s);
    EXPECT_EQ(n.relayCommonConfigContents, s.relayCommonConfigContents);
    EXPECT_EQ(n.relayContextConfigContents, "");
}

TEST_F(SettingsStore, MakerRelayMovesFirst) {
    BackendSettings s = settings_default();
    s.relayProfiles = {profile("a", "A"), profile("b", "B"), profile("c", "Vandrel API"), profile("d", "Vandrel API")};
    ASSERT_TRUE(store->save(path, s));
    BackendSettings back = load();
    std::vector<std::string> ids;
    for (const auto& p : back.relayProfiles) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "d"}));
}

TEST_F(SettingsStore, LocalProxySuffixRemoval) {
    struct Case {
        const char* aliases;
        const char* want;  // nullptr: unchanged
    } cases[] = {
        {R"({"m": "Alias （需本地代理）", "n": "plain"})", R"({"m":"Alias","n":"plain"})"},
        {R"({"m": "（需本地代理）"})", nullptr},
        {R"({"m": "A（需本地代理）", "n": 1})", nullptr},
        {"not json", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        BackendSettings s = settings_default();
        s.relayProfiles[0].modelAliases = c.aliases;
        settings_strip_local_proxy_suffix(s);
        EXPECT_EQ(s.relayProfiles[0].modelAliases, c.want ? c.want : c.aliases) << c.aliases;
    }
}

TEST_F(SettingsStore, CustomKeyClearsOnlineKeyId) {
    BackendSettings s = settings_default();
    s.vandrelApiKeyId = 3;
    EXPECT_EQ(store->normalize(s).vandrelApiKeyId, 3u);
    s.vandrelCustomApiKeyId = "";
    EXPECT_FALSE(store->normalize(s).vandrelApiKeyId);
}

TEST_F(SettingsStore, ModelProtocolMemory) {
    write(R"({"x-unknown": true, "relayProfiles": [{"id": " p1", "name": "A"}, {"id": "p1", "name": "B", "modelProtocols": "{\"a\":\"responses\"}"}],
              "providerSyncDefaultVersion": 1})");
    EXPECT_EQ(settings_store_model_protocol(path, "  ", "m", RelayProtocol::Responses), false);
    EXPECT_EQ(settings_store_model_protocol(path, "p1", " ", RelayProtocol::Responses), false);
    EXPECT_EQ(settings_store_model_protocol(path, "nope", "m", RelayProtocol::Responses), false);
    std::string before = read_text(path);
    EXPECT_EQ(settings_store_model_protocol(path, " p1 ", "a", RelayProtocol::Responses), false);
    EXPECT_EQ(read_text(path), before);
    auto changed = settings_store_model_protocol(path, " p1 ", " gpt-5 ", RelayProtocol::ChatCompletions);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    Json doc = stored();
    EXPECT_TRUE(doc["x-unknown"]);
    EXPECT_FALSE(doc["relayProfiles"][0].contains("modelProtocols"));  // " p1" is not "p1"
    EXPECT_EQ(doc["relayProfiles"][1]["modelProtocols"], R"({"a":"responses","gpt-5":"chatCompletions"})");
    before = read_text(path);
    EXPECT_EQ(settings_store_model_protocol(path, "p1", "gpt-5", RelayProtocol::ChatCompletions), false);
    EXPECT_EQ(read_text(path), before);
    EXPECT_EQ(settings_store_model_protocol(path, "p1", "a", RelayProtocol::ChatCompletions), true);
    EXPECT_EQ(stored()["relayProfiles"][1]["modelProtocols"], R"({"a":"chatCompletions","gpt-5":"chatCompletions"})");
}

TEST_F(SettingsStore, ConcurrentWritersNeverLeaveATornFile) {
    write(kRealistic);
    BackendSettings s = load();
    std::atomic<bool> stop{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!stop) {
            std::string text = read_text(path);
            auto doc = json::parse(text);
            if (!doc || !doc->is_object() || !backend_settings_deserialize(*doc)) ++bad_reads;
        }
    });
    std::thread saver([&] {
        for (int i = 0; i < 40; ++i) {
            BackendSettings copy = s;
            copy.codexAppPath = fmt::format("/opt/Codex-{}", i);
            EXPECT_TRUE(store->save(path, copy));
        }
    });
    std::thread memory([&] {
        for (int i = 0; i < 40; ++i)
            EXPECT_TRUE(settings_store_model_protocol(path, "fast", "m" + std::to_string(i), RelayProtocol::Responses));
    });
    saver.join();
    memory.join();
    stop = true;
    reader.join();
    EXPECT_EQ(bad_reads, 0);
    EXPECT_TRUE(backend_settings_deserialize(stored()));
    EXPECT_TRUE(set_aside_files().empty());
    for (const auto& e : fs::directory_iterator(path.parent_path()))
        EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
}

TEST_F(SettingsStore, SavedPresetStillCountsAsTheDefaultList) {
    // The legacy single relay is found behind a preset that went through a
    // save and a load (normalised, in-memory fields rebuilt).
    BackendSettings s = settings_default();
    s.relayBaseUrl = "https://legacy/v1";
    s.relayApiKey = "sk-legacy";
    ASSERT_TRUE(store->save(path, s));
    BackendSettings back = load();
    EXPECT_EQ(back.relayProfiles, default_relay_profiles());
    RelayProfile active = settings_active_relay_profile(back);
    EXPECT_EQ(active.relayMode, RelayMode::MixedApi);
    EXPECT_EQ(active.upstreamBaseUrl, "https://legacy/v1");
    EXPECT_EQ(active.apiKey, "sk-legacy");
}

// Loads are kept while the file is unchanged; the manager program's next edit,
// in place or by replacing the file, is what the next load gives.
TEST_F(SettingsStore, EditAfterAKeptLoadIsSeen) {
    write(R"({"activeRelayId": "aaaa", "relayProfilesEnabled": true})");
    wait_until_kept(path);
    EXPECT_EQ(load().activeRelayId, "aaaa");
    BackendSettings changed = load();
    changed.activeRelayId = "mine";  // a caller's copy, not the kept record
    EXPECT_EQ(load().activeRelayId, "aaaa");
    write(R"({"activeRelayId": "bbbb", "relayProfilesEnabled": true})");  // same size, same file
    EXPECT_EQ(load().activeRelayId, "bbbb");
    wait_until_kept(path);
    EXPECT_EQ(load().activeRelayId, "bbbb");
    BackendSettings saved = load();
    saved.activeRelayId = "cccc";
    ASSERT_TRUE(store->save(path, saved));
    EXPECT_EQ(load().activeRelayId, "cccc");
}

// Two stores in one process keep their loads apart: the same unchanged file,
// kept by both, gives each store the shape of its own rules.
TEST_F(SettingsStore, TwoStoresShareNoCache) {
    write(R"({"relayProfiles": [{"id": "maker", "name": "Vandrel API", "relayMode": "mixedApi", "userAgent": "ua/1"}],
              "activeRelayId": "maker"})");
    wait_until_kept(path);
    const Store marking(std::make_shared<const MarkingRules>());
    // The second round answers from what each store kept in the first.
    for (int round = 0; round < 2; ++round) {
        auto marked = marking.load(path);
        ASSERT_TRUE(marked) << marked.error().chain_text();
        EXPECT_EQ(marked->relayProfiles.front().userAgent, "marked") << round;
        EXPECT_EQ(marked->relayProfiles.front().relayMode, RelayMode::MixedApi) << round;
        const RelayProfile shaped = load().relayProfiles.front();
        EXPECT_EQ(shaped.userAgent, "") << round;
        EXPECT_EQ(shaped.relayMode, RelayMode::PureApi) << round;
    }
}
