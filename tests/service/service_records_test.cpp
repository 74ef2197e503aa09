#include "service/service_records.h"

#include <gtest/gtest.h>

#include "service/client_bootstrap_requests.h"

namespace vv::service {
namespace {

const std::string kUser = R"({"id":"u1","name":"N","email":"e@x","avatar":"a.png"})";
const std::string kCred = R"({"apiKey":"sk-1","baseUrl":"https://gw.example"})";

std::string envelope(const std::string& data) { return R"({"success":true,"data":)" + data + "}"; }
std::string bootstrap(const std::string& user, const std::string& cred) {
    return envelope(R"({"user":)" + user + R"(,"credential":)" + cred + "}");
}

TEST(DesktopUserId, NumberTexts) {
    struct Case {
        const char* json;
        const char* text;  // nullptr: refused
    };
    const Case cases[] = {
        {R"("u-1")", "u-1"}, {R"("")", ""}, {"42", "42"}, {"-7", "-7"}, {"0", "0"}, {"-0", "0"},
        {"18446744073709551615", "18446744073709551615"}, {"1.5", "1.5"}, {"1e3", "1000.0"},
        {"0.0001", "0.0001"}, {"1e20", "1e+20"}, {"1.5e20", "1.5e+20"}, {"0.000001", "1e-6"},
        {"0.0", "0.0"}, {"-0.0", "-0.0"}, {"18446744073709551616", "1.8446744073709552e+19"},
        {"123456789012345.5", "123456789012345.5"}, {"1e16", "1e+16"}, {"9999999999999998.0", "9999999999999998.0"}, {"9999999999999998", "9999999999999998"},
        {"true", nullptr}, {"null", nullptr}, {"[1]", nullptr}, {"{}", nullptr},
    };
    for (const auto& c : cases) {
        auto r = desktop_user_id_text(nlohmann::ordered_json::parse(c.json));
        if (!c.text) {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().message(), "用户 ID 必须是字符串或数字");
            continue;
        }
        ASSERT_TRUE(r) << c.json;
        EXPECT_EQ(*r, c.text) << c.json;
    }
}

TEST(ServiceRecords, CredentialEnvelopes) {
    struct Case {
        std::string body;
        const char* error;  // nullptr: reads; else a part of the reading error
    };
    const Case cases[] = {
        {bootstrap(kUser, kCred), nullptr},
        {bootstrap(R"({"id":42})", R"({"api_key":"k","base_url":"https://g"})"), nullptr},
        {bootstrap(R"(["u1"])", kCred), nullptr},
        {bootstrap(R"({"id":"u","name":null})", kCred), nullptr},
        {bootstrap(kUser, R"({"apiKey":"k","api_key":"k2","baseUrl":"https://g"})"), "duplicate field `apiKey`"},
        {bootstrap(kUser, R"({"apiKey":"k","apiKey":"k2","baseUrl":"https://g"})"), "duplicate field `apiKey`"},
        {bootstrap(kUser, R"({"apiKey":"k"})"), "missing field `baseUrl`"},
        {bootstrap(R"({"name":"x"})", kCred), "missing field `id`"},
        {bootstrap(R"({"id":true})", kCred), "用户 ID 必须是字符串或数字"},
        {bootstrap(R"([])", kCred), "invalid length 0, expected struct DesktopUser with 4 elements"},
        {bootstrap(R"("u1")", kCred), "expected struct DesktopUser"},
        {bootstrap(kUser, R"({"apiKey":"k","baseUrl":"https://g","protocol":"Responses"})"), "unknown variant `Responses`"},
        {bootstrap(kUser, R"({"apiKey":"k","baseUrl":"https://g","protocol":{"chatCompletions":null}})"), nullptr},
        {bootstrap(kUser, R"({"apiKey":"k","baseUrl":"https://g","protocol":null})"), "invalid type"},
        {bootstrap(kUser, R"({"apiKey":"k","baseUrl":"https://g","modelContextWindows":{"m":272000}})"), "invalid type"},
        {bootstrap(kUser, R"({"apiKey":"k","baseUrl":"https://g","modelContextWindows":{"m":"272000"}})"), nullptr},
        {bootstrap(kUser, R"({"apiKey":null,"baseUrl":"https://g"})"), "invalid type"},
        {R"({"success":true,"data":null})", nullptr},
        {R"({"success":true,"error":{}})", nullptr},
        {R"({"success":false,"error":{"message":null}})", "invalid type"},
        {R"([true,null,null])", nullptr},
        {R"([true,null])", "invalid length 2, expected struct ApiEnvelope with 3 elements"},
        {R"({"code":1,"success":null,"error":{"message":"m","extra":1}})", nullptr},
        {R"({"success":true} {"success":true})", "at line"},
        {"\xef\xbb\xbf{}", ""},
        {" \t\r\n{} \n", nullptr},
        {"<html>502</html>", ""},
        {"null", "expected struct ApiEnvelope"},
    };
    for (const auto& c : cases) {
        auto r = read_bootstrap_envelope(c.body);
        if (!c.error) {
            EXPECT_TRUE(r) << c.body << ": " << r.error().chain_text();
            continue;
        }
        ASSERT_FALSE(r) << c.body;
        EXPECT_NE(r.error().chain_text().find(c.error), std::string::npos) << c.body << " -> " << r.error().chain_text();
    }
}

TEST(ServiceRecords, ValuesRead) {
    auto r = read_bootstrap_envelope(bootstrap(R"({"id":42,"name":null})", R"({"api_key":"k","base_url":"https://g"})"));
    ASSERT_TRUE(r && r->data);
    EXPECT_EQ(r->success, true);
    EXPECT_EQ(r->data->user.id, "42");
    EXPECT_EQ(r->data->user.name, "");
    EXPECT_EQ(r->data->credential.apiKey, "k");
    EXPECT_EQ(r->data->credential.baseUrl, "https://g");
    EXPECT_EQ(r->data->credential.protocol, RelayProtocol::Responses);
    EXPECT_TRUE(r->data->credential.models.empty());
    EXPECT_TRUE(r->data->credential.modelContextWindows.empty());

    std::string options = envelope(
        R"({"user":["u1"],"apiKeys":[{"id":7,"name":"k","masked":"sk-***","isDefault":true},[8,"k2","m",false,"L"]],)"
        R"("recommendedApiKeyId":null,"gateway":{"baseUrl":"https://g","protocol":"chatCompletions","model":"m","models":["m","m"],"base_url":"x"}})");
    auto o = read_bootstrap_options_envelope(options);
    ASSERT_TRUE(o && o->data) << o.error().chain_text();
    ASSERT_EQ(o->data->apiKeys.size(), 2u);
    EXPECT_EQ(o->data->apiKeys[0].localId, std::nullopt);
    EXPECT_EQ(o->data->apiKeys[1].localId, "L");
    EXPECT_EQ(o->data->recommendedApiKeyId, std::nullopt);
    EXPECT_EQ(o->data->gateway.protocol, RelayProtocol::ChatCompletions);
    EXPECT_EQ(o->data->gateway.models.size(), 2u);

    for (const char* bad : {R"({"id":-1,"name":"k","masked":"m","isDefault":true})",
                            R"({"id":1.0,"name":"k","masked":"m","isDefault":true})"}) {
        auto b = read_bootstrap_options_envelope(envelope(
            std::string(R"({"user":["u"],"apiKeys":[)") + bad + R"(],"gateway":{"baseUrl":"g","protocol":"responses","model":"m","models":[]}})"));
        EXPECT_FALSE(b) << bad;
    }
    auto no_gateway_url = read_bootstrap_options_envelope(envelope(
        R"({"user":["u"],"apiKeys":[],"gateway":{"base_url":"g","protocol":"responses","model":"m","models":[]}})"));
    ASSERT_FALSE(no_gateway_url);
    EXPECT_NE(no_gateway_url.error().chain_text().find("missing field `baseUrl`"), std::string::npos);
    EXPECT_FALSE(read_bootstrap_options_envelope(envelope(R"({"user":["u"],"apiKeys":null,"gateway":{}})")));
    auto positional_short = read_bootstrap_options_envelope(envelope(R"([["u"],[],null])"));
    ASSERT_FALSE(positional_short);
    EXPECT_NE(positional_short.error().chain_text().find("struct DesktopBootstrapOptions with 4 elements"), std::string::npos);
}

TEST(ServiceRecords, EnvelopeOutcomes) {
    struct Case {
        std::string body;
        int status;
        const char* error;  // nullptr: data
        bool cause;
    };
    const Case cases[] = {
        {bootstrap(kUser, kCred), 200, nullptr, false},
        {R"({"data":)" + std::string(R"({"user":)") + kUser + R"(,"credential":)" + kCred + "}}", 201, nullptr, false},
        {R"({"success":false,"error":{"message":"令牌已过期"}})", 401, "令牌已过期", false},
        {R"({"success":false,"error":{"message":"  "}})", 401, "服务端请求失败：HTTP 401 Unauthorized", false},
        {R"({"success":false})", 401, "服务端请求失败：HTTP 401 Unauthorized", false},
        {R"({"success":false,"error":{"message":" x "}})", 200, " x ", false},
        {R"({"success":true})", 200, "服务端响应缺少 data 字段", false},
        {R"({"success":true,"data":null})", 200, "服务端响应缺少 data 字段", false},
        {"<html>bad gateway</html>", 502, "服务端响应不是有效 JSON（HTTP 502 Bad Gateway）", true},
        {R"({"success":true})", 299, "服务端响应缺少 data 字段", false},
        {R"({"success":true})", 300, "服务端请求失败：HTTP 300 Multiple Choices", false},
        {R"({"success":true})", 599, "服务端请求失败：HTTP 599 <unknown status code>", false},
    };
    for (const auto& c : cases) {
        auto r = client_bootstrap_envelope_bootstrap(c.body, c.status);
        if (!c.error) {
            EXPECT_TRUE(r) << c.body << ": " << r.error().chain_text();
            continue;
        }
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().message(), c.error) << c.body;
        EXPECT_EQ(r.error().cause() != nullptr, c.cause) << c.body;
    }
}

TEST(ServiceRecords, CredentialChecks) {
    auto make = [](std::string id, std::string key, RelayProtocol p, std::string url) {
        DesktopBootstrap b;
        b.user.id = std::move(id);
        b.credential.apiKey = std::move(key);
        b.credential.protocol = p;
        b.credential.baseUrl = std::move(url);
        return b;
    };
    struct Case {
        DesktopBootstrap b;
        const char* error;
    };
    const Case cases[] = {
        {make("0", "k", RelayProtocol::Responses, "https://g"), nullptr},
        {make(" ", "", RelayProtocol::ChatCompletions, "x"), "用户信息缺少 ID"},
        {make("u", "\t", RelayProtocol::ChatCompletions, "x"), "服务端没有返回可用的 API Key"},
        {make("u", "k", RelayProtocol::ChatCompletions, "https://g"), "Vandrel 桌面初始化当前只支持 Responses 协议"},
        {make("u", "k", RelayProtocol::Responses, "http://gw.example"), "服务地址必须使用 HTTPS；本地开发仅允许 localhost HTTP"},
        {make("u", "k", RelayProtocol::Responses, "gw"), "服务地址不是合法 URL"},
    };
    for (const auto& c : cases) {
        auto st = client_bootstrap_validate_credential(c.b);
        if (!c.error) {
            EXPECT_TRUE(st);
            continue;
        }
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.error);
    }
}

}  // namespace
}  // namespace vv::service
