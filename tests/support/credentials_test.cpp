#include "support/credentials.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "common/time.h"
#include "support/credentials_testlib.h"
#include "support/locks.h"

namespace vv::support {
namespace {

using Json = nlohmann::ordered_json;
using testlib::TempDir;
using testlib::TestKeyMaterial;
using testlib::write_text;

class Credentials : public ::testing::Test {
protected:
    TestKeyMaterial keys;
    TempDir dir;
    std::filesystem::path store = dir / "credentials.enc";

    void seal(const std::string& payload) {
        write_text(store, testlib::hand_made_envelope(payload, "vandrel-vivaze-credentials",
                                                      testlib::kTestCurrentLabel, testlib::kTestCurrentAppId)
                              .dump(2));
    }
    // The decrypted payload text, as the store holds it.
    std::string plaintext() {
        Json e = json::parse(testlib::read_text(store)).value();
        auto d = crypto::sha256({testlib::kTestCurrentLabel,
                                 crypto::base64_decode(e["keyDerivation"]["salt"].get<std::string>()).value(),
                                 testlib::kTestCurrentAppId});
        auto g = crypto::AesGcm::create(std::string(reinterpret_cast<const char*>(d.data()), d.size())).value();
        return g.open(crypto::base64_decode(e["cipher"]["nonce"].get<std::string>()).value(),
                      testlib::kTestCurrentAppId,
                      crypto::base64_decode(e["ciphertext"].get<std::string>()).value())
            .value()
            .str();
    }
};

TEST_F(Credentials, WithoutAStoreLookupsGiveNone) {
    EXPECT_EQ(credentials_session_token(store, "k").value(), std::nullopt);
    EXPECT_EQ(credentials_profile_api_key(store, "r").value(), std::nullopt);
    EXPECT_EQ(credentials_custom_api_key(store, "c").value(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(store));
}

TEST_F(Credentials, LookupTrimmingRules) {
    seal(R"({"sessions":{"s":"","t":" tok "},)"
         R"("apiKeys":{"r1":"  sk-1  ","blank":" \t ","r2 ":"x"},)"
         R"("customApiKeys":{"c1":{"name":"n","masked":"m","apiKey":"  sk-c  ","updatedAtMs":1},)"
         R"("c2":{"name":"n","masked":"m","apiKey":"\u3000","updatedAtMs":1}}})");
    EXPECT_EQ(credentials_session_token(store, "s").value(), std::string());  // empty as stored
    EXPECT_EQ(credentials_session_token(store, "t").value(), " tok ");
    EXPECT_EQ(credentials_session_token(store, "t ").value(), std::nullopt);
    EXPECT_EQ(credentials_profile_api_key(store, "r1").value(), "sk-1");
    EXPECT_EQ(credentials_profile_api_key(store, "blank").value(), std::nullopt);
    EXPECT_EQ(credentials_profile_api_key(store, "r2").value(), std::nullopt);  // the id is not trimmed
    EXPECT_EQ(credentials_profile_api_key(store, "r2 ").value(), "x");
    EXPECT_EQ(credentials_custom_api_key(store, " c1\n").value(), "  sk-c  ");  // id trimmed, value kept
    EXPECT_EQ(credentials_custom_api_key(store, "c2").value(), std::nullopt);
    EXPECT_EQ(credentials_custom_api_key(store, "C1").value(), std::nullopt);
}

TEST_F(Credentials, LookupsReturnStoreErrorsUnchanged) {
    write_text(store, "{}");
    for (auto r : {credentials_session_token(store, "k"), credentials_profile_api_key(store, "r"),
                   credentials_custom_api_key(store, "c")}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "加密凭据文件格式无效");
    }
}

TEST_F(Credentials, StashCreatesTheStore) {
    timefmt::set_clock_for_tests([] { return timefmt::SystemTime(std::chrono::milliseconds(1740816550123)); });
    auto st = credentials_stash_official_auth(store, "  acct-1 ", std::string_view("   "), "{\"auth_mode\":\"chatgpt\"}\n");
    timefmt::set_clock_for_tests({});
    ASSERT_TRUE(st) << st.error().user_text_for_tests();
    EXPECT_EQ(plaintext(),
              R"({"sessions":{},"apiKeys":{},"customApiKeys":{},"officialAuths":{"acct-1":{"label":null,)"
              R"("authContents":"{\"auth_mode\":\"chatgpt\"}\n","updatedAtMs":1740816550123}},"removedOfficialAuths":{}})");
}

TEST_F(Credentials, StashReplacesTheEntryAndClearsTheRemovalMark) {
    seal(R"({"sessions":{"z":"1","a":"2"},"future":true,"officialAuths":{"acct":{"label":"old","authContents":"o",)"
         R"("updatedAtMs":1}},"removedOfficialAuths":{"acct":5,"other":6}})");
    ASSERT_TRUE(credentials_stash_official_auth(store, "acct", std::string_view(" Work "), "new"));
    auto p = decrypt_credentials_file(store).value();
    EXPECT_EQ(p.officialAuths.at("acct").label, "Work");
    EXPECT_EQ(p.officialAuths.at("acct").authContents, "new");
    EXPECT_GT(p.officialAuths.at("acct").updatedAtMs, 1u);
    EXPECT_EQ(p.removedOfficialAuths, (std::map<std::string, std::uint64_t>{{"other", 6}}));
    // Maps come back in ascending byte order; unknown keys are not kept.
    std::string text = plaintext();
    EXPECT_EQ(text.rfind(R"({"sessions":{"a":"2","z":"1"},"apiKeys":{})", 0), 0u) << text;
    EXPECT_EQ(text.find("future"), std::string::npos);
    ASSERT_TRUE(credentials_stash_official_auth(store, "acct", std::nullopt, "newer"));
    EXPECT_EQ(decrypt_credentials_file(store).value().officialAuths.at("acct").label, std::nullopt);
}

// The manager program rewrites the store under the lock beside it; a stash
// that comes meanwhile waits for it and builds on the manager's change.
TEST_F(Credentials, StashWaitsForTheManagersRewriteAndKeepsIt) {
    seal(R"({"sessions":{"old":"1"}})");
    auto manager = lock_for_rewrite(store);
    ASSERT_TRUE(manager) << manager.error().user_text_for_tests();
    std::atomic<bool> done{false};
    Status result = fail("not run");
    std::thread launcher([&] {
        result = credentials_stash_official_auth(store, "acct", std::nullopt, "auth");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    seal(R"({"sessions":{"old":"1","manager":"2"}})");
    manager->release();
    launcher.join();
    ASSERT_TRUE(result) << result.error().user_text_for_tests();
    auto p = decrypt_credentials_file(store).value();
    EXPECT_EQ(p.sessions.at("manager"), "2");
    EXPECT_EQ(p.officialAuths.at("acct").authContents, "auth");
}

TEST_F(Credentials, StashArgumentChecksComeBeforeTheStore) {
    write_text(store, "untouched");
    auto a = credentials_stash_official_auth(store, " \u3000", std::nullopt, "x");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "暂存官网登录态需要有效的账号标识");
    auto b = credentials_stash_official_auth(store, "acct", std::nullopt, " \n\r\n\t");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "暂存官网登录态需要非空的 auth.json 内容");
    // A store that does not decrypt is not replaced.
    auto c = credentials_stash_official_auth(store, "acct", std::nullopt, "x");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "加密凭据文件格式无效");
    EXPECT_EQ(testlib::read_text(store), "untouched");
}

TEST_F(Credentials, ConcurrentStashesLoseNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                ASSERT_TRUE(credentials_stash_official_auth(store, fmt::format("acct-{}-{}", t, i), std::nullopt, "{}"));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(decrypt_credentials_file(store).value().officialAuths.size(), 200u);
}

TEST(CredentialsSessionKey, IsTheDefaultServiceOrigin) {
    EXPECT_EQ(credentials_desktop_session_key(), "vandrel:https://console.vandrel.ai");
}

}  // namespace
}  // namespace vv::support
