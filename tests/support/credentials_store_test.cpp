#include "support/credentials_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "support/credentials_testlib.h"

namespace vv::support {
namespace {

using Json = nlohmann::ordered_json;
using testlib::read_text;
using testlib::TempDir;
using testlib::TestKeyMaterial;
using testlib::write_text;

CredentialPayload sample_payload() {
    CredentialPayload p;
    p.sessions["vandrel:https://console.vandrel.ai"] = "vdt_tok_1";
    p.apiKeys["relay-1"] = " sk-relay ";
    p.customApiKeys["c1"] = {"mine", "sk-…1234", "sk-custom-1234", 1700000000000};
    p.officialAuths["acct"] = {std::nullopt, "{\"OPENAI_API_KEY\":null}\n", 1700000000001};
    p.removedOfficialAuths["gone"] = 18446744073709551615u;
    return p;
}

class CredentialStore : public ::testing::Test {
protected:
    TestKeyMaterial keys;
    TempDir dir;
    std::filesystem::path store = dir / "credentials.enc";

    Json envelope() { return json::parse(read_text(store)).value(); }
    void put(const Json& e) { write_text(store, e.dump(2)); }
    std::string read_error() {
        auto r = decrypt_credentials_file(store);
        EXPECT_FALSE(r);
        return r ? std::string() : r.error().user_text_for_tests();
    }
    // The outermost message only.
    std::string read_message() {
        auto r = decrypt_credentials_file(store);
        EXPECT_FALSE(r);
        return r ? std::string() : r.error().message();
    }
};

TEST_F(CredentialStore, RoundTripAndWrittenForm) {
    ASSERT_TRUE(encrypt_credentials_file(store, sample_payload()));
    auto back = decrypt_credentials_file(store);
    ASSERT_TRUE(back) << back.error().user_text_for_tests();
    EXPECT_EQ(*back, sample_payload());

    std::string text = read_text(store);
    EXPECT_NE(text.back(), '\n');
    Json e = json::parse(text).value();
    std::vector<std::string> keys;
    for (auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "keyDerivation", "cipher", "ciphertext"}));
    EXPECT_EQ(e["format"], "vandrel-vivaze-credentials");
    EXPECT_EQ(e["version"], 1);
    EXPECT_EQ(e["keyDerivation"].begin().key(), "name");
    EXPECT_EQ(e["keyDerivation"]["name"], "sha256-app-key");
    EXPECT_EQ(e["cipher"]["name"], "aes-256-gcm");
    EXPECT_EQ(e["keyDerivation"]["salt"].get<std::string>().size(), 24u);
    EXPECT_EQ(e["cipher"]["nonce"].get<std::string>().size(), 16u);
    EXPECT_EQ(text, e.dump(2));  // two-space pretty form, "key": value

    // Salt and nonce are UUID v4 bytes: version nibble at byte 6, variant bits at byte 8.
    std::string salt = crypto::base64_decode(e["keyDerivation"]["salt"].get<std::string>()).value();
    std::string nonce = crypto::base64_decode(e["cipher"]["nonce"].get<std::string>()).value();
    for (const std::string& b : {salt, nonce}) {
        EXPECT_EQ(static_cast<unsigned char>(b[6]) >> 4, 4);
        EXPECT_EQ(static_cast<unsigned char>(b[8]) >> 6, 2);
    }

    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CredentialStore, EveryWriteTakesNewSaltAndNonce) {
    ASSERT_TRUE(encrypt_credentials_file(store, sample_payload()));
    Json a = envelope();
    ASSERT_TRUE(encrypt_credentials_file(store, sample_payload()));
    Json b = envelope();
    EXPECT_NE(a["keyDerivation"]["salt"], b["keyDerivation"]["salt"]);
    EXPECT_NE(a["cipher"]["nonce"], b["cipher"]["nonce"]);
    EXPECT_NE(a["ciphertext"], b["ciphertext"]);
}

TEST_F(CredentialStore, LegacyFormatReadsAndIsRewrittenCurrent) {
    std::string text = credentials_payload_serialize(sample_payload()).value();
    put(testlib::hand_made_envelope(text, "tarnwick-credentials", testlib::kTestLegacyLabel, testlib::kTestLegacyAppId));
    auto back = decrypt_credentials_file(store);
    ASSERT_TRUE(back) << back.error().user_text_for_tests();
    EXPECT_EQ(*back, sample_payload());
    ASSERT_TRUE(encrypt_credentials_file(store, *back));
    EXPECT_EQ(envelope()["format"], "vandrel-vivaze-credentials");
    EXPECT_EQ(decrypt_credentials_file(store).value(), sample_payload());
}

TEST_F(CredentialStore, HandMadeCurrentFileReads) {
    std::string text = credentials_payload_serialize(sample_payload()).value();
    put(testlib::hand_made_envelope(text, "vandrel-vivaze-credentials", testlib::kTestCurrentLabel,
                                    testlib::kTestCurrentAppId));
    EXPECT_EQ(decrypt_credentials_file(store).value(), sample_payload());
}

TEST_F(CredentialStore, TamperingFailsAuthentication) {
    ASSERT_TRUE(encrypt_credentials_file(store, sample_payload()));
    const Json good = envelope();
    auto flip = [](std::string s, size_t at) {
        s[at] = s[at] == 'A' ? 'B' : 'A';
        return s;
    };
    std::vector<Json> cases;
    Json e = good;
    e["ciphertext"] = flip(good["ciphertext"].get<std::string>(), 5);
    cases.push_back(e);
    e = good;
    std::string ct = good["ciphertext"].get<std::string>();
    e["ciphertext"] = flip(ct, ct.size() - 6);  // inside the tag
    cases.push_back(e);
    e = good;
    e["cipher"]["nonce"] = flip(good["cipher"]["nonce"].get<std::string>(), 0);
    cases.push_back(e);
    e = good;
    e["keyDerivation"]["salt"] = flip(good["keyDerivation"]["salt"].get<std::string>(), 0);
    cases.push_back(e);
    e = good;
    e["format"] = "tarnwick-credentials";  // the other accepted tag: other key material
    cases.push_back(e);
    e = good;
    e["ciphertext"] = crypto::base64_encode("short");  // shorter than a tag
    cases.push_back(e);
    for (const auto& c : cases) {
        put(c);
        EXPECT_EQ(read_message(), "加密凭据文件已损坏或与当前版本不兼容") << c.dump();
    }
}

TEST_F(CredentialStore, EnvelopeFaultsInCheckOrder) {
    ASSERT_TRUE(encrypt_credentials_file(store, sample_payload()));
    const Json good = envelope();
    struct Case {
        std::function<void(Json&)> change;
        std::string message;
    } cases[] = {
        {[](Json& e) { e["format"] = "other"; },
         "不支持的加密凭据文件格式：other（仅支持 vandrel-vivaze-credentials / tarnwick-credentials）"},
        {[](Json& e) { e["cipher"]["name"] = "AES-256-GCM"; }, "不支持的凭据加密算法"},
        {[](Json& e) { e["keyDerivation"]["name"] = "sha256"; }, "不支持的凭据密钥派生方式"},
        {[](Json& e) { e["version"] = 2; }, "不支持的加密凭据文件格式或版本"},
        // Several faults: the version is checked first, then the cipher, the derivation, the tag.
        {[](Json& e) {
             e["version"] = 2;
             e["cipher"]["name"] = "x";
             e["format"] = "x";
         },
         "不支持的加密凭据文件格式或版本"},
        {[](Json& e) {
             e["cipher"]["name"] = "x";
             e["keyDerivation"]["name"] = "x";
         },
         "不支持的凭据加密算法"},
        {[](Json& e) {
             e["keyDerivation"]["name"] = "x";
             e["format"] = "x";
         },
         "不支持的凭据密钥派生方式"},
        {[](Json& e) { e["version"] = "1"; }, "加密凭据文件格式无效"},
        {[](Json& e) { e["version"] = -1; }, "加密凭据文件格式无效"},
        {[](Json& e) { e["version"] = 1.5; }, "加密凭据文件格式无效"},
        {[](Json& e) { e["version"] = 4294967296u; }, "加密凭据文件格式无效"},
        {[](Json& e) { e.erase("cipher"); }, "加密凭据文件格式无效"},
        {[](Json& e) { e["cipher"].erase("nonce"); }, "加密凭据文件格式无效"},
        {[](Json& e) { e["format"] = nullptr; }, "加密凭据文件格式无效"},
        {[](Json& e) { e["keyDerivation"]["salt"] = crypto::base64_encode(std::string(15, 's')); },
         "加密凭据文件 salt 长度无效"},
        {[](Json& e) {
             std::string s = e["keyDerivation"]["salt"];
             e["keyDerivation"]["salt"] = s.substr(0, 22);
         },
         "加密凭据文件 salt 编码无效"},
        {[](Json& e) { e["cipher"]["nonce"] = crypto::base64_encode(std::string(16, 'n')); },
         "加密凭据文件 nonce 长度无效"},
        {[](Json& e) {
             std::string s = e["cipher"]["nonce"];
             e["cipher"]["nonce"] = s.substr(0, 8) + "\n" + s.substr(8);
         },
         "加密凭据文件 nonce 编码无效"},
        {[](Json& e) {
             std::string s = e["ciphertext"];
             e["ciphertext"] = s + "=";
         },
         "加密凭据文件 ciphertext 编码无效"},
    };
    for (auto& c : cases) {
        Json e = good;
        c.change(e);
        put(e);
        EXPECT_EQ(read_message(), c.message) << e.dump();
    }
}

TEST_F(CredentialStore, NonCanonicalBase64Refused) {
    ASSERT_TRUE(encrypt_credentials_file(store, sample_payload()));
    const Json good = envelope();
    // The 16 salt bytes end in a symbol with two spare bits; setting one makes the text non-canonical
    // although a lenient decoder would give the same bytes.
    std::string salt = good["keyDerivation"]["salt"];
    std::string last = salt.substr(21, 1);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t idx = alphabet.find(last[0]);
    ASSERT_EQ(idx % 16, 0u);
    Json e = good;
    e["keyDerivation"]["salt"] = salt.substr(0, 21) + alphabet[idx + 1] + "==";
    put(e);
    auto r = decrypt_credentials_file(store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "加密凭据文件 salt 编码无效");
    ASSERT_NE(r.error().cause(), nullptr);  // the decoder's reason is kept as the cause
}

TEST_F(CredentialStore, EnvelopeReaderIsLenientAndStrictWhereItMatters) {
    ASSERT_TRUE(encrypt_credentials_file(store, sample_payload()));
    Json good = envelope();
    Json e = good;
    e["extra"] = {1, 2};
    e["cipher"]["extra"] = true;
    put(e);
    EXPECT_TRUE(decrypt_credentials_file(store));
    // The array form in field order.
    Json arr = Json::array({good["format"], good["version"],
                            Json::array({good["keyDerivation"]["name"], good["keyDerivation"]["salt"]}),
                            good["cipher"], good["ciphertext"]});
    put(arr);
    EXPECT_TRUE(decrypt_credentials_file(store));
    // A key given twice.
    std::string text = good.dump(2);
    text.insert(1, "\n  \"version\": 1,");
    write_text(store, text);
    EXPECT_EQ(read_error().rfind("加密凭据文件格式无效：duplicate field `version`", 0), 0u) << read_error();
    // White space around the document is fine, anything else after it is not.
    write_text(store, "\n " + good.dump() + " \n");
    EXPECT_TRUE(decrypt_credentials_file(store));
    write_text(store, good.dump() + "x");
    EXPECT_EQ(read_message(), "加密凭据文件格式无效");
    write_text(store, "");
    EXPECT_EQ(read_message(), "加密凭据文件格式无效");
}

TEST_F(CredentialStore, PayloadFaults) {
    auto seal = [&](const std::string& payload) {
        put(testlib::hand_made_envelope(payload, "vandrel-vivaze-credentials", testlib::kTestCurrentLabel,
                                        testlib::kTestCurrentAppId));
    };
    seal(R"({"apiKeys":{}})");
    EXPECT_EQ(read_error(), "解密后的凭据内容无效：missing field `sessions`");
    seal(R"({"sessions":{},"sessions":{}})");
    EXPECT_EQ(read_error(), "解密后的凭据内容无效：duplicate field `sessions`");
    seal(R"({"sessions":{"a":null}})");
    EXPECT_EQ(read_message(), "解密后的凭据内容无效");
    seal(R"({"sessions":{},"removedOfficialAuths":{"a":-1}})");
    EXPECT_EQ(read_message(), "解密后的凭据内容无效");
    seal(R"({"sessions":{},"customApiKeys":{"c":{"name":"n","masked":"m","apiKey":"k"}}})");
    EXPECT_EQ(read_error(), "解密后的凭据内容无效：missing field `updatedAtMs`");
    seal(R"({"sessions":{},"officialAuths":{"a":{"authContents":"x","authContents":"y","updatedAtMs":1}}})");
    EXPECT_EQ(read_error(), "解密后的凭据内容无效：duplicate field `authContents`");
    seal("not json");
    EXPECT_EQ(read_message(), "解密后的凭据内容无效");
    // Accepted: missing optional maps, unknown keys, repeated map keys (the later wins), array forms.
    seal(R"({"sessions":{"k":"1","k":"2"},"future":1,"officialAuths":{"a":[null,"x",5]},)"
         R"("customApiKeys":{"c":["n","m"," k ",7]}})");
    auto p = decrypt_credentials_file(store);
    ASSERT_TRUE(p) << p.error().user_text_for_tests();
    EXPECT_EQ(p->sessions.at("k"), "2");
    EXPECT_TRUE(p->apiKeys.empty());
    EXPECT_EQ(p->officialAuths.at("a"), (OfficialAuthEntry{std::nullopt, "x", 5}));
    EXPECT_EQ(p->customApiKeys.at("c").apiKey, " k ");
}

TEST_F(CredentialStore, ReadFailures) {
    auto r = decrypt_credentials_file(store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "读取加密凭据文件失败：" + store.string());
    EXPECT_TRUE(r.error().first_os_code().has_value());
}

TEST_F(CredentialStore, DerivationAndFieldDecoding) {
    CredentialFormatDescriptor d{"x", "label", "app"};
    EXPECT_EQ(derive_credentials_key("salt", "SHA256-APP-KEY", d).error().message(), "不支持的凭据密钥派生方式");
    auto key = derive_credentials_key("salt", "sha256-app-key", d);
    ASSERT_TRUE(key);
    auto want = crypto::sha256("labelsaltapp");
    EXPECT_EQ(key->str(), std::string(reinterpret_cast<const char*>(want.data()), want.size()));
    EXPECT_EQ(credentials_decode_field("Zm9v", 3, "salt").value(), "foo");
    EXPECT_EQ(credentials_decode_field("Zm9v", 4, "salt").error().message(), "加密凭据文件 salt 长度无效");
    EXPECT_EQ(credentials_decode_field("Zm9", 3, "nonce").error().message(), "加密凭据文件 nonce 编码无效");
}

TEST(CredentialKeyMaterial, BuiltInAndOverride) {
    // The built-in setting is complete and well-formed.
    testlib::ScopedEnv unset(kCredentialKeysFileEnv, std::nullopt);
    auto built_in = credentials_formats();
    ASSERT_TRUE(built_in) << built_in.error().user_text_for_tests();
    EXPECT_EQ(built_in->current.format, "vandrel-vivaze-credentials");
    EXPECT_EQ(built_in->current.key_label.size(), 46u);
    EXPECT_EQ(built_in->current.application_id.size(), 58u);
    ASSERT_EQ(built_in->legacy.size(), 1u);
    EXPECT_EQ(built_in->legacy[0].format, "tarnwick-credentials");
    EXPECT_EQ(built_in->legacy[0].key_label.size(), 45u);
    EXPECT_EQ(built_in->legacy[0].application_id.size(), 59u);

    // A file of the test's own replaces it, and the store then uses those values.
    {
        TestKeyMaterial keys;
        auto f = credentials_formats();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->current.key_label, testlib::kTestCurrentLabel);
        EXPECT_EQ(f->legacy[0].application_id, testlib::kTestLegacyAppId);
    }

    // A broken override is an error, never a silent fall-back to the built-in values.
    TempDir dir;
    testlib::ScopedEnv env(kCredentialKeysFileEnv, (dir / "keys.json").string());
    auto missing = credentials_formats();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("读取凭据密钥配置失败：", 0), 0u);
    struct Case {
        std::string text, reason;
    } cases[] = {
        {"[]", "invalid type"},
        {R"({"vandrel-vivaze-credentials":{"keyLabel":"a","applicationId":"b"}})", "must be 46 bytes"},
        {Json{{"vandrel-vivaze-credentials",
               {{"keyLabel", testlib::kTestCurrentLabel}, {"applicationId", testlib::kTestCurrentAppId}}}}
             .dump(),
         "missing field `tarnwick-credentials`"},
        {Json{{"vandrel-vivaze-credentials",
               {{"keyLabel", std::string(45, 'a') + "\xc3"}, {"applicationId", testlib::kTestCurrentAppId}}},
              {"tarnwick-credentials",
               {{"keyLabel", testlib::kTestLegacyLabel}, {"applicationId", testlib::kTestLegacyAppId}}}}
             .dump(2, ' ', false, Json::error_handler_t::replace),
         "ASCII"},
    };
    for (auto& c : cases) {
        write_text(dir / "keys.json", c.text);
        auto r = credentials_formats();
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message().rfind("凭据密钥配置无效：", 0), 0u);
        EXPECT_NE(r.error().chain_text().find(c.reason), std::string::npos) << r.error().chain_text();
    }
    // With broken key material the store cannot be written, and says why.
    EXPECT_FALSE(encrypt_credentials_file(dir / "credentials.enc", CredentialPayload{}));
    EXPECT_FALSE(std::filesystem::exists(dir / "credentials.enc"));
}

TEST(CredentialKeyMaterial, StoresOfDifferentKeyMaterialDoNotMix) {
    TempDir dir;
    std::filesystem::path store = dir / "credentials.enc";
    {
        testlib::ScopedEnv unset(kCredentialKeysFileEnv, std::nullopt);
        ASSERT_TRUE(encrypt_credentials_file(store, CredentialPayload{}));
        EXPECT_TRUE(decrypt_credentials_file(store));
    }
    TestKeyMaterial keys;
    auto r = decrypt_credentials_file(store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "加密凭据文件已损坏或与当前版本不兼容");
}

}  // namespace
}  // namespace vv::support
