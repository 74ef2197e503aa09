#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/secret_mask.h"

namespace vv::support {
namespace {

TEST(SecretMask, MasksKeyLikeValuesAndKeepsTheRest) {
    struct Case {
        std::string text;
        std::vector<std::string> known;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"no secrets here", {}, "no secrets here"},
        {R"({"error":"invalid key sk-abcdEFGH1234_-zz"})", {}, R"({"error":"invalid key sk-***"})"},
        {"Authorization: Bearer eyJhbGciOi.J9xyz-~+/=", {}, "Authorization: Bearer ***"},
        {"authorization: bearer\tabcdefgh12345678 done", {}, "authorization: bearer\t*** done"},
        // Too short to be a token, or part of a longer word: left alone.
        {"Bearer short; task-abcdefghijkl; desk-sk-", {}, "Bearer short; task-abcdefghijkl; desk-sk-"},
        {"bearer placeholder missing", {}, "bearer *** missing"},
        // The key the request carried, whatever its shape, every time it occurs.
        {"echo: relaykey-0001 and relaykey-0001!", {"relaykey-0001"}, "echo: *** and ***!"},
        {"tiny key abc stays", {"abc"}, "tiny key abc stays"},
        // A known key that is also sk-shaped is masked once.
        {"got sk-livekey12345678", {"sk-livekey12345678"}, "got ***"},
        {"", {"whatever-long"}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_secrets(c.text, c.known), c.want) << c.text;
        EXPECT_EQ(has_secret_like(c.text, c.known), c.want != c.text) << c.text;
    }
}

}  // namespace
}  // namespace vv::support
