// Official logins in auth.json: the account key a stashed login is kept
// under, and the token readers behind it.
#include "relay/auth_stash.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "relay/relay_config.h"
#include "support/credentials.h"
#include "testlib/fixtures.h"

using namespace vv;
using namespace vv::relay;

namespace {

std::string b64url(std::string_view s) {
    std::string b = crypto::base64_encode(s);
    for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b.empty() && b.back() == '=') b.pop_back();
    return b;
}

std::string jwt(const Json& claims) { return b64url(R"({"alg":"none"})") + "." + b64url(claims.dump()) + ".sig"; }

std::string login(const Json& tokens, std::string mode = "chatgpt") {
    return Json{{"auth_mode", mode}, {"tokens", tokens}}.dump();
}

}  // namespace

TEST(AuthStash, AccountKeyTable) {
    const std::string refresh_key = "token:" + crypto::sha256_hex("rt").substr(0, 16);
    struct Case {
        const char* name;
        std::string auth;
        std::optional<std::string> key;
        std::optional<std::string> label;
    };
    const Case cases[] = {
        {"e-mail trimmed", login({{"id_token", jwt({{"email", " a@b.c "}})}}), "a@b.c", "a@b.c"},
        {"capital letters in auth_mode", login({{"id_token", jwt({{"email", "a@b.c"}})}}, "ChatGPT"), "a@b.c", "a@b.c"},
        {"trailing blank in auth_mode", login({{"id_token", jwt({{"email", "a@b.c"}})}}, "chatgpt "), std::nullopt, std::nullopt},
        {"undecodable id token, access token e-mail",
         login({{"id_token", "x.!!!.y"}, {"access_token", jwt({{"email", "acc@b.c"}})}}), "acc@b.c", "acc@b.c"},
        {"blank e-mail does not fall back to the name",
         login({{"id_token", jwt({{"email", " "}, {"name", "N"}, {"sub", "s1"}})}}), "sub:s1", std::nullopt},
        {"the issuer's profile claim",
         login({{"id_token", jwt({{"https://api.openai.com/profile", {{"email", "p@b.c"}}}, {"name", "N"}})}}), "p@b.c",
         "p@b.c"},
        {"name when there is no e-mail", login({{"id_token", jwt({{"name", "Nora"}})}}), "Nora", "Nora"},
        {"sub", login({{"id_token", jwt({{"sub", "user-7"}})}}), "sub:user-7", std::nullopt},
        {"empty sub", login({{"id_token", jwt({{"sub", ""}})}}), "sub:", std::nullopt},
        {"refresh token only", login({{"refresh_token", "rt"}}), refresh_key, std::nullopt},
        {"blank tokens are no login", login({{"refresh_token", " "}, {"id_token", ""}}), std::nullopt, std::nullopt},
        {"API-key login", R"({"auth_mode":"apikey","OPENAI_API_KEY":" sk "})", std::nullopt, std::nullopt},
        {"not JSON", "{", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = relay_config_official_account_key(c.auth);
        EXPECT_EQ(id ? std::optional(id->accountKey) : std::nullopt, c.key);
        EXPECT_EQ(id ? id->label : std::nullopt, c.label);
    }
    EXPECT_EQ(relay_config_auth_api_key(R"({"auth_mode":"apikey","OPENAI_API_KEY":" sk "})"), "sk");
}

TEST(AuthStash, ClaimsWithAndWithoutPadding) {
    const std::string payload = b64url(R"({"a":1})");  // 10 characters, padding would be "=="
    EXPECT_EQ(relay_config_jwt_claims("h." + payload)->dump(), R"({"a":1})");
    EXPECT_EQ(relay_config_jwt_claims("h." + payload + "==.s")->dump(), R"({"a":1})");
    EXPECT_FALSE(relay_config_jwt_claims("h." + payload + "=.s"));
    EXPECT_FALSE(relay_config_jwt_claims("no-dot"));
    EXPECT_FALSE(relay_config_jwt_claims("h.e30+.s"));  // standard alphabet
}

TEST(AuthStash, StashStoresTheLoginAsItWas) {
    testlib::ScopedHome home;
    const auto store = home.data_dir() / "credentials.enc";
    const std::string auth = login({{"id_token", jwt({{"email", "a@b.c"}})}});
    auto key = relay_config_stash_official_auth(store, auth);
    ASSERT_TRUE(key) << key.error().user_text_for_tests();
    EXPECT_EQ(*key, "a@b.c");
    EXPECT_TRUE(std::filesystem::exists(store));
    auto none = relay_config_stash_official_auth(store, R"({"OPENAI_API_KEY":"k"})");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}
