// What the forwarding reads of a body kept as text: the scan agrees with the
// tree reading and costs time linear in the body's members.
#include "proxy/body_text.h"

#include <gtest/gtest.h>

#include "proxy/relay_resolution.h"

namespace vv::proxy {
namespace {

TEST(BodyTextFacts, ConversationAsTheTreeReadsIt) {
    const char* bodies[] = {
        R"({"model":"m","prompt_cache_key":"thread-1","input":[]})",
        R"({"prompt_cache_key":"thread-1","conversation_id":"  conv  "})",
        R"({"prompt_cache_key":" ","previous_response_id":"resp_1"})",
        R"({"prompt_cache_key":{"id":"x"}})",
        R"({"model":"m"})",
    };
    for (const char* body : bodies) {
        auto facts = body_text_facts(helper::SharedBody(body));
        ASSERT_TRUE(facts) << body;
        EXPECT_EQ(facts->conversation, conversation_key(Json::parse(body))) << body;
    }
}

TEST(BodyTextFacts, ABodyOfManyMembersIsReadInLinearTime) {
    // 200,000 members: a scan that compares each key with every key before it
    // takes minutes.
    std::string body = R"({"model":"m","stream":true)";
    for (int i = 0; i < 200000; ++i) body += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    body += R"(,"prompt_cache_key":"thread-9"})";
    auto facts = body_text_facts(helper::SharedBody(body));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->model, "m");
    EXPECT_TRUE(facts->stream);
    EXPECT_EQ(facts->conversation, "thread-9");
    // A key given twice among them is still seen.
    body.insert(body.size() - 1, R"(,"k7":0)");
    EXPECT_FALSE(body_text_facts(helper::SharedBody(body)));
}

}  // namespace
}  // namespace vv::proxy
