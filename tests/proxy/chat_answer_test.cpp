#include <gtest/gtest.h>

#include "proxy/chat_translation.h"

namespace vv::proxy {
namespace {

const char* kRequest = R"({"model":"gpt-x","stream":false,"input":"hi","tools":[
  {"type":"function","name":"exec_command","parameters":{"type":"object"}},
  {"type":"custom","name":"apply_patch"},
  {"type":"namespace","name":"goals","tools":[{"type":"function","name":"get_goal"}]}],
  "tool_choice":"auto","reasoning":{"effort":"low"}})";

TEST(ChatAnswer, TextAnswerWithUsage) {
    Json answer = Json::parse(R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"up-model",
      "choices":[{"index":0,"message":{"role":"assistant","content":"Hello","reasoning_content":"thinking"},"finish_reason":"stop"}],
      "usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17,
               "prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":2}}})");
    auto r = chat_completion_to_response_for_request(answer, Json::parse(kRequest));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["id"], "resp_compat_chatcmpl-1");
    EXPECT_EQ((*r)["object"], "response");
    EXPECT_EQ((*r)["status"], "completed");
    EXPECT_EQ((*r)["model"], "gpt-x");
    EXPECT_EQ((*r)["created_at"], 1700000000);
    EXPECT_EQ((*r)["reasoning"], Json::parse(R"({"effort":"low"})"));
    const Json& out = (*r)["output"];
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["type"], "reasoning");
    EXPECT_EQ(out[0]["summary"][0]["text"], "thinking");
    EXPECT_EQ(out[1]["type"], "message");
    EXPECT_EQ(out[1]["content"][0], Json::parse(R"({"type":"output_text","text":"Hello","annotations":[]})"));
    EXPECT_EQ((*r)["usage"], Json::parse(R"({"input_tokens":12,"input_tokens_details":{"cached_tokens":4},
      "output_tokens":5,"output_tokens_details":{"reasoning_tokens":2},"total_tokens":17})"));
}

TEST(ChatAnswer, UsageCountsWrittenAsFloatsOfAnySize) {
    struct Case {
        const char* usage;
        const char* expected;
    } cases[] = {
        {R"({"prompt_tokens":12.9,"completion_tokens":-3,"total_tokens":1e300})",
         R"({"input_tokens":12,"output_tokens":0,"total_tokens":18446744073709551615})"},
        {R"({"prompt_tokens":5,"completion_tokens":1.8446744073709552e19})",
         R"({"input_tokens":5,"output_tokens":18446744073709551615,"total_tokens":18446744073709551615})"},
    };
    for (const auto& c : cases) {
        Json answer = Json::parse(R"({"id":"c","choices":[{"message":{"role":"assistant","content":"x"},"finish_reason":"stop"}]})");
        answer["usage"] = Json::parse(c.usage);
        auto r = chat_completion_to_response_for_request(answer, Json::parse(kRequest));
        ASSERT_TRUE(r) << r.error().message();
        Json expected = Json::parse(c.expected);
        for (const auto& [k, v] : expected.items()) EXPECT_EQ((*r)["usage"][k], v) << c.usage << " " << k;
    }
}

TEST(ChatAnswer, ToolCallsMapBackToTheirResponsesKinds) {
    Json answer = Json::parse(R"({"id":"c2","choices":[{"message":{"role":"assistant","content":null,"tool_calls":[
      {"id":"call_1","type":"function","function":{"name":"exec_command","arguments":"{\"cmd\":\"ls\"}"}},
      {"id":"call_2","type":"function","function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin Patch\\n\"}"}},
      {"id":"call_3","type":"function","function":{"name":"goals__get_goal","arguments":""}},
      {"id":"call_4","type":"function","function":{"name":"unknown_tool","arguments":"{}"}}]},
      "finish_reason":"tool_calls"}]})");
    auto r = chat_completion_to_response_for_request(answer, Json::parse(kRequest));
    ASSERT_TRUE(r) << r.error().message();
    const Json& out = (*r)["output"];
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0]["type"], "function_call");
    EXPECT_EQ(out[0]["name"], "exec_command");
    EXPECT_EQ(out[0]["call_id"], "call_1");
    EXPECT_EQ(out[0]["arguments"], "{\"cmd\":\"ls\"}");
    EXPECT_EQ(out[1]["type"], "custom_tool_call");
    EXPECT_EQ(out[1]["name"], "apply_patch");
    EXPECT_EQ(out[1]["input"], "*** Begin Patch\n");
    EXPECT_EQ(out[2]["type"], "function_call");
    EXPECT_EQ(out[2]["name"], "get_goal");
    EXPECT_EQ(out[2]["namespace"], "goals");
    EXPECT_EQ(out[2]["arguments"], "{}");
    EXPECT_EQ(out[3]["name"], "unknown_tool");
    EXPECT_FALSE(out[3].contains("namespace"));
    EXPECT_EQ((*r)["status"], "completed");

    // Without the request the same calls are plain function calls.
    auto plain = chat_completion_to_response_object(answer);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)["output"][1]["type"], "function_call");
    EXPECT_EQ((*plain)["output"][2]["name"], "goals__get_goal");
}

TEST(ChatAnswer, FinishReasonsAndFailures) {
    auto length = chat_completion_to_response_object(
        Json::parse(R"({"choices":[{"message":{"content":"cut"},"finish_reason":"length"}]})"));
    ASSERT_TRUE(length);
    EXPECT_EQ((*length)["status"], "incomplete");
    EXPECT_EQ((*length)["incomplete_details"], Json::parse(R"({"reason":"max_output_tokens"})"));
    EXPECT_EQ((*length)["id"], "resp_compat");

    struct Case {
        const char* body;
        const char* message;
    } cases[] = {
        {R"([1,2])", "Chat Completions 响应不是 JSON 对象"},
        {R"({"choices":[]})", "Chat Completions 响应缺少 choices"},
        {R"({"error":{"message":"quota"}})", "Chat Completions 上游返回错误：quota"},
        {R"({"choices":[{"text":"legacy"}]})", "Chat Completions 响应缺少 message"},
    };
    for (const Case& c : cases) {
        auto r = chat_completion_to_response_object(Json::parse(c.body));
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(ContextOverflow, MessagesThatReportAnOverflow) {
    struct Case {
        const char* error;
        bool overflow;
    } cases[] = {
        {R"({"message":"This model's maximum context length... input tokens exceed; model supports up to 128000 tokens"})", true},
        {R"({"message":"Input is too long for requested model."})", true},
        {R"({"message":"PROMPT IS TOO LONG: 210000 tokens > 200000 maximum"})", true},
        {R"({"message":"input tokens 5"})", false},
        {R"({"message":42})", false},
        {R"({"detail":"prompt is too long"})", false},
    };
    for (const Case& c : cases) {
        Json e = Json::parse(c.error);
        is_context_overflow_message(e);
        EXPECT_EQ(e.contains("code"), c.overflow) << c.error;
        if (c.overflow) {
            EXPECT_EQ(e["code"], "context_length_exceeded");
            EXPECT_EQ(e["type"], "invalid_request_error");
        }
    }
    // Existing keys keep their place, new ones are appended.
    Json e = Json::parse(R"({"type":"x","message":"prompt is too long","param":null})");
    is_context_overflow_message(e);
    EXPECT_EQ(e.dump(), R"({"type":"invalid_request_error","message":"prompt is too long","param":null,"code":"context_length_exceeded"})");
}

TEST(ContextOverflow, FailedEventFrame) {
    Json error = Json::parse(R"({"error":{"message":"too long","type":"invalid_request_error","code":"context_length_exceeded"}})");
    auto frame = emit_context_overflow_failed(error);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame,
              "event: response.failed\ndata: {\"type\":\"response.failed\",\"sequence_number\":0,\"response\":"
              "{\"id\":\"resp_context_overflow\",\"object\":\"response\",\"status\":\"failed\",\"output\":[],"
              "\"error\":{\"message\":\"too long\",\"type\":\"invalid_request_error\",\"code\":\"context_length_exceeded\"}}}\n\n");
    EXPECT_FALSE(emit_context_overflow_failed(Json::parse(R"({"error":{"code":"rate_limit"}})")));
    EXPECT_FALSE(emit_context_overflow_failed(Json::parse(R"({"error":"context_length_exceeded"})")));
}

}  // namespace
}  // namespace vv::proxy
