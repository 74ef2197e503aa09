#include "settings/relay_api_key.h"
#include "support/auth_marks.h"

#include <gtest/gtest.h>

#include "support/credentials.h"
#include "support/credentials_testlib.h"

namespace vv::support {
namespace {

using settings::BackendSettings;
using settings::RelayMode;
using settings::RelayProfile;
using testlib::TempDir;
using testlib::write_text;
using testlib::read_text;

RelayProfile maker() {
    RelayProfile p;
    p.id = "default";
    p.name = "Vandrel API";
    p.relayMode = RelayMode::PureApi;
    return p;
}

RelayProfile other(std::string id) {
    RelayProfile p;
    p.id = std::move(id);
    p.name = "Other relay";
    p.relayMode = RelayMode::MixedApi;
    return p;
}

class RelayApiKey : public ::testing::Test {
protected:
    testlib::ScopedHome home;
    testlib::TestKeyMaterial keys;
    TempDir dir;
    std::filesystem::path store = dir / "credentials.enc";
    std::filesystem::path auth = dir / "codex" / "auth.json";

    void SetUp() override {
        CredentialPayload p;
        p.sessions["s"] = "t";
        p.apiKeys["r1"] = "  sk-stored  ";
        p.apiKeys["default"] = "sk-maker-stored";
        p.apiKeys["blank"] = "   ";
        p.customApiKeys["c1"] = {"n", "m", " sk-custom ", 1};
        p.customApiKeys["c-blank"] = {"n", "m", " \t", 1};
        ASSERT_TRUE(encrypt_credentials_file(store, p));
        write_text(auth, R"({"OPENAI_API_KEY":"  sk-auth  "})");
        ASSERT_TRUE(support::auth_json_mark_written(auth, "r9", read_text(auth)));
    }

    Result<std::string> key(const RelayProfile& p, const BackendSettings& s) {
        return relay_profile_api_key(p, s, store, auth);
    }
};

BackendSettings with(std::optional<std::string> custom_id, std::string active = "default") {
    BackendSettings s;
    s.vandrelCustomApiKeyId = std::move(custom_id);
    s.activeRelayId = std::move(active);
    return s;
}

TEST_F(RelayApiKey, DecisionTable) {
    RelayProfile own_auth = other("r1");
    own_auth.authContents = R"({"OPENAI_API_KEY":" sk-own-auth "})";
    RelayProfile own_field = other("r1");
    own_field.apiKey = " sk-own-field ";
    RelayProfile maker_own = maker();
    maker_own.authContents = R"({"OPENAI_API_KEY":"sk-maker-own"})";
    RelayProfile by_url = other("m2");
    by_url.name = "renamed";
    by_url.upstreamBaseUrl = "x";
    by_url.configContents = "model_provider = \"vandrel\"\n";

    struct Case {
        const char* what;
        RelayProfile profile;
        BackendSettings settings;
        std::string want;
    } cases[] = {
        {"maker with a chosen custom key: the key as stored", maker(), with("c1"), " sk-custom "},
        {"custom id with blanks around it", maker(), with(" c1 "), " sk-custom "},
        {"maker recognised by its config, custom key", by_url, with("c1", "other"), " sk-custom "},
        {"maker without a chosen key: its own key", maker_own, with(std::nullopt), "sk-maker-own"},
        {"maker without own key: the stored one", maker(), with(std::nullopt), "sk-maker-stored"},
        {"other relays ignore the custom key", other("r1"), with("c-missing"), "sk-stored"},
        {"own key from the auth text, trimmed", own_auth, with(std::nullopt), "sk-own-auth"},
        {"own key from the apiKey field", own_field, with(std::nullopt), "sk-own-field"},
        {"stored key, trimmed", other("r1"), with(std::nullopt), "sk-stored"},
        {"no key, not active: empty", other("r9"), with(std::nullopt, "r8"), ""},
        {"active id compared exactly", other("r9"), with(std::nullopt, "r9 "), ""},
    };
    for (const auto& c : cases) {
        auto r = key(c.profile, c.settings);
        ASSERT_TRUE(r) << c.what << ": " << r.error().user_text_for_tests();
        EXPECT_EQ(*r, c.want) << c.what;
    }
}

// The Codex home's key goes only to the profile this system wrote that file
// for, and only while the file is still what was written.
TEST_F(RelayApiKey, AuthJsonKeyOnlyWhenWrittenForTheProfile) {
    EXPECT_EQ(key(other("r9"), with(std::nullopt, "r9")).value(), "sk-auth");
    // Active, no key of its own, but the file was written for another profile.
    EXPECT_EQ(key(other("blank"), with(std::nullopt, "blank")).value(), "");
    ASSERT_TRUE(support::auth_json_mark_written(auth, "blank", read_text(auth)));
    EXPECT_EQ(key(other("blank"), with(std::nullopt, "blank")).value(), "sk-auth");
    EXPECT_EQ(key(other("r9"), with(std::nullopt, "r9")).value(), "");
    // Replaced since (the official client's API-key login, say): not ours any more.
    write_text(auth, R"({"OPENAI_API_KEY":"sk-users-own-openai-key"})");
    EXPECT_EQ(key(other("blank"), with(std::nullopt, "blank")).value(), "");
}

TEST_F(RelayApiKey, ChosenCustomKeyMustExist) {
    RelayProfile own = maker();
    own.apiKey = "sk-own";  // a key of its own does not help
    for (const char* id : {"missing", "c-blank", "", "C1"}) {
        auto r = key(own, with(id));
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message(), "所选本地 API Key 不存在，请重新选择 API Key");
    }
}

// A mask the settings screen showed, stored as a key by mistake, is never
// sent: the relay would answer 401, and the mask tells half the key.
TEST_F(RelayApiKey, AMaskIsNeverTheKey) {
    for (const char* auth_text : {R"({"OPENAI_API_KEY":"sk-alp\u2022\u2022\u2022\u20223456"})",
                                  "{\"OPENAI_API_KEY\":\"sk-alp\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" "3456\"}"}) {
        RelayProfile p = other("r1");
        p.authContents = auth_text;
        auto r = key(p, BackendSettings{});
        ASSERT_FALSE(r) << *r;
        EXPECT_EQ(r.error().message(), "r1 的 API Key 仍是遮盖值，请在设置中重新填写");
    }
}

TEST_F(RelayApiKey, AuthJsonProblemsGiveEmpty) {
    auto active = with(std::nullopt, "r9");
    for (const std::string& text :
         {std::string("not json"), std::string(R"({"OPENAI_API_KEY":5})"), std::string(R"(["sk"])"),
          std::string("{\"OPENAI_API_KEY\":\"sk-\xff\"}"), std::string(R"({"OPENAI_API_KEY":"  "})")}) {
        write_text(auth, text);
        ASSERT_TRUE(support::auth_json_mark_written(auth, "r9", text));
        EXPECT_EQ(key(other("r9"), active).value(), "") << text;
    }
    std::filesystem::remove(auth);
    EXPECT_EQ(key(other("r9"), active).value(), "");
}

TEST_F(RelayApiKey, StoreErrorsAreNotMissingKeys) {
    write_text(store, "{ not an envelope");
    RelayProfile own = other("r1");
    own.apiKey = "sk-own";
    EXPECT_EQ(key(own, with(std::nullopt)).value(), "sk-own");  // reads no file
    auto r = key(other("r1"), with(std::nullopt, "r1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "加密凭据文件格式无效");
    auto m = key(maker(), with("c1"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "加密凭据文件格式无效");
}

TEST_F(RelayApiKey, WithoutAStore) {
    std::filesystem::remove(store);
    EXPECT_EQ(key(other("r9"), with(std::nullopt, "r9")).value(), "sk-auth");
    EXPECT_EQ(key(other("r9"), with(std::nullopt, "x")).value(), "");
    auto r = key(maker(), with("c1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "所选本地 API Key 不存在，请重新选择 API Key");
}

}  // namespace
}  // namespace vv::support
