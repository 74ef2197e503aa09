#include "common/crypto.h"

#include <set>

#include <gtest/gtest.h>

namespace vv::crypto {
namespace {

std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string hex(std::string_view s) {
    return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Pieces hash as their concatenation.
    EXPECT_EQ(sha256({"a", "", "bc"}), sha256("abc"));
}

TEST(Uuid, VersionAndVariantBitsAndForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto b = uuid_v4_bytes();
        ASSERT_TRUE(b);
        EXPECT_EQ((*b)[6] >> 4, 4);
        EXPECT_EQ((*b)[8] >> 6, 2);
        std::string t = uuid_text(*b);
        ASSERT_EQ(t.size(), 36u);
        EXPECT_EQ(t[8], '-');
        EXPECT_EQ(t[13], '-');
        EXPECT_EQ(t[14], '4');
        EXPECT_EQ(t[18], '-');
        EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos);
        EXPECT_EQ(t[23], '-');
        for (char c : t) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomBytes, LengthAndVariety) {
    auto a = random_bytes(32), b = random_bytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(random_bytes(0).value(), "");
}

TEST(Base64, EncodeAlwaysPads) {
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {std::string("\xfb\xff\xbf", 3), "+/+/"}};
    for (auto& c : cases) {
        EXPECT_EQ(base64_encode(c.in), c.out);
        EXPECT_EQ(base64_decode(c.out).value(), c.in);
    }
    EXPECT_EQ(base64_encode(std::string(16, 'x')).size(), 24u);
    EXPECT_EQ(base64_encode(std::string(12, 'x')).size(), 16u);
}

TEST(Base64, DecodeRefusesNonCanonicalText) {
    const char* bad[] = {
        "Zg",        // padding missing
        "Zg=",       // padding short
        "Zh==",      // leftover bits not zero (h = 33 = 0b100001)
        "Zm9=",      // leftover bits not zero in the two-byte form
        "Zm 9v",     // white space
        "Zm9v\n",    // line break
        "Zm9vYg==\n",
        "Z===",      // too much padding
        "=Zg=",      // padding first
        "Zg==Zg==",  // padding inside
        "Zm-v",      // URL-safe alphabet is not standard
        "Zm_v",
        "Zm9v====",
    };
    for (const char* t : bad) EXPECT_FALSE(base64_decode(t)) << t;
    EXPECT_NE(base64_decode("Zh==").error().message().find("last"), std::string::npos);
}

TEST(AesGcm, MatchesTheReferenceVectors) {
    // GCM reference vector: zero key and nonce, 16 zero bytes of plaintext.
    auto g = AesGcm::create(std::string(32, '\0'));
    ASSERT_TRUE(g);
    auto sealed = g->seal(std::string(12, '\0'), "", std::string(16, '\0'));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex(*sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
    // The same with associated data, as Node's crypto computes it.
    auto with_aad = g->seal(std::string(12, '\0'), "app", "hello");
    ASSERT_TRUE(with_aad);
    EXPECT_EQ(hex(*with_aad), "a6c22c5122777f3dfcb2fb5641c05fa61f71a2b12e");
    auto opened = g->open(std::string(12, '\0'), "app", *with_aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->str(), "hello");
}

TEST(AesGcm, RefusesTamperingAndBadParameters) {
    std::string key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    std::string nonce = unhex("0a0b0c0d0e0f101112131415");
    auto g = AesGcm::create(key);
    ASSERT_TRUE(g);
    std::string ct = g->seal(nonce, "aad", "secret payload").value();
    EXPECT_EQ(ct.size(), 14u + 16u);
    for (size_t i = 0; i < ct.size(); ++i) {
        std::string t = ct;
        t[i] ^= 0x01;
        EXPECT_FALSE(g->open(nonce, "aad", t)) << i;
    }
    EXPECT_FALSE(g->open(nonce, "aae", ct));
    EXPECT_FALSE(g->open(unhex("0a0b0c0d0e0f101112131416"), "aad", ct));
    EXPECT_FALSE(g->open(nonce, "aad", ct.substr(0, 15)));
    EXPECT_FALSE(g->open(nonce.substr(0, 11), "aad", ct));
    // An empty plaintext still carries a tag.
    std::string empty = g->seal(nonce, "", "").value();
    EXPECT_EQ(empty.size(), 16u);
    EXPECT_EQ(g->open(nonce, "", empty).value().str(), "");
    EXPECT_FALSE(AesGcm::create(std::string(31, 'k')));
    EXPECT_FALSE(AesGcm::create(""));
}

TEST(SecretBytes, MovesLeaveNothingBehind) {
    SecretBytes a(std::string("short"));
    SecretBytes b(std::move(a));
    EXPECT_EQ(b.str(), "short");
    EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move)
    SecretBytes c;
    c = std::move(b);
    EXPECT_EQ(c.str(), "short");
    EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace vv::crypto
