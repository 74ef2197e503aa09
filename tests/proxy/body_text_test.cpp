// What the forwarding reads of a body kept as text: the scan agrees with the
// tree reading and costs time linear in the body's members.
#include "proxy/body_text.h"

#include <gtest/gtest.h>

#include "proxy/relay_resolution.h"

namespace vv::proxy {
namespace {

// A body as the helper hands it on: checked, with the members its scan found.
helper::SharedBody checked_body(std::string text) {
    helper::SharedBody body(std::move(text));
    auto members = json::object_members(body.view());
    if (members) body.members = std::make_shared<const json::ObjectMembers>(std::move(*members));
    return body;
}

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

// A body the helper has not checked is checked before it is walked: it gives
// what a body with the helper's members gives, and what is not one JSON object the reader takes
// is refused.
TEST(BodyTextFacts, AnUncheckedBodyIsCheckedBeforeItIsWalked) {
    const std::string agree[] = {
        R"( {"model":"gpt-5","stream":true,"input":[{"type":"message","content":[]},{"role":"user","type":"compaction_trigger"}]} )",
        R"({"model":"a\u00e9","model":"b","stream":false})",
        R"({"model":null,"input":[1,"x",{"typ\u0065":"compaction_trigger"},{"type":7}],"conversation":"c1"})",
        R"({"input":[{"content":"type","type":"compaction_trigger","type":"message"}],"prompt_cache_key":"  k  "})",
        R"({"stream":"true","previous_response_id":"r\"1"})",
        R"({"we\u0069rd":1,"model":"m"})",
        R"({})",
    };
    for (const std::string& body : agree) {
        const helper::SharedBody checked = checked_body(body);
        auto walked = body_text_facts(checked);
        auto scanned = body_text_facts(helper::SharedBody(body));
        ASSERT_EQ(scanned.has_value(), walked.has_value()) << body;
        if (!walked) continue;
        EXPECT_EQ(scanned->stream, walked->stream) << body;
        EXPECT_EQ(scanned->model, walked->model) << body;
        EXPECT_EQ(scanned->model_spans, walked->model_spans) << body;
        EXPECT_EQ(scanned->conversation, walked->conversation) << body;
        EXPECT_EQ(scanned->compaction, walked->compaction) << body;
    }
    const std::string refused[] = {
        R"({"model":"m")",
        R"({"model":"m"} x)",
        "{\"model\":\"\xFF\"}",
        R"([{"model":"m"}])",
        R"({"input":[{"type":"compaction_trigger"},]})",
        R"({"n":1e400})",
        "{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}",
    };
    for (const std::string& body : refused) EXPECT_FALSE(body_text_facts(helper::SharedBody(body))) << body;
}

// One compaction rule for a body kept as text and one read as a tree: the
// input's items as a tree reads them, keys decoded and the last of a
// repeated key the one that counts.
TEST(BodyTextFacts, CompactionIsReadAsTheTreeReadsTheInput) {
    struct Case {
        const char* body;
        bool compaction;
        bool as_text;  // the facts are read from the text (no escaped or repeated top-level key)
    };
    const Case cases[] = {
        {R"({"input":[{"type":"message"},{"role":"user","type":"compaction_trigger"}]})", true, true},
        {R"({"input":[{"type":"message","content":[{"type":"compaction_trigger"}]}]})", false, true},
        {R"({"input":[{"typ\u0065":"compaction_trigger"}]})", true, true},
        {R"({"input":[{"type":"compaction_trigge\u0072"}]})", true, true},
        {R"({"input":[{"type":"compaction_trigger","type":"message"}]})", false, true},
        {R"({"input":[{"type":"message","content":"type","type":"compaction_trigger"}]})", true, true},
        {R"({"input":["compaction_trigger",{"type":["compaction_trigger"]},{"type":"Compaction_trigger"}]})", false, true},
        {R"({"input":{"type":"compaction_trigger"},"extra":[{"type":"compaction_trigger"}]})", false, true},
        {R"({"\u0069nput":[{"type":"compaction_trigger"}]})", true, false},
        {R"({"input":[{"type":"compaction_trigger"}],"input":[]})", false, false},
        {R"({"input":"x","model":"m","input":[{"type":"compaction_trigger"}]})", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(body_text_compaction(c.body), c.compaction) << c.body;
        const helper::SharedBody checked = checked_body(c.body);
        for (const helper::SharedBody& body : {checked, helper::SharedBody(c.body)}) {
            auto facts = body_text_facts(body);
            ASSERT_EQ(facts.has_value(), c.as_text) << c.body;
            if (facts) {
                EXPECT_EQ(facts->compaction, c.compaction) << c.body;
            }
        }
    }
}

}  // namespace
}  // namespace vv::proxy
