#include <cctype>
#include <gtest/gtest.h>

#include "proxy/chat_translation.h"

namespace vv::proxy {
namespace {

// The conversion of a request, from its tree; the conversion from its text
// must give the very bytes the tree's gives.
Json convert(const char* text) {
    auto r = responses_to_chat_request(Json::parse(text));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    auto from_text = responses_to_chat_request_text(text, std::nullopt);
    EXPECT_TRUE(from_text.has_value()) << (from_text ? "" : from_text.error().message());
    if (r && from_text) {
        EXPECT_EQ(*from_text, r->dump()) << text;
    }
    return r ? *r : Json();
}

// The shape Codex sends: developer instructions as messages, the user's turn,
// function and namespace tools plus a hosted tool, reasoning and streaming.
TEST(ChatRequest, CodexTurnBecomesChatRequest) {
    Json chat = convert(R"({
      "model": "gpt-5-codex",
      "stream": true,
      "input": [
        {"type": "message", "role": "developer", "content": [{"type": "input_text", "text": "You are Codex."}]},
        {"type": "message", "role": "developer", "content": [{"type": "input_text", "text": "Skills."}]},
        {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "<env/>"}]},
        {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "say hello"}]}
      ],
      "tools": [
        {"type": "function", "name": "exec_command", "description": "Runs a command", "strict": false,
         "parameters": {"type": "object", "properties": {"cmd": {"type": "string"}}, "required": ["cmd"]}},
        {"type": "namespace", "name": "goals", "description": "Goals", "tools": [
          {"type": "function", "name": "get_goal", "description": "Get", "strict": false, "parameters": {"type": "object", "properties": {}}}
        ]},
        {"type": "web_search", "external_web_access": false}
      ],
      "tool_choice": "auto",
      "parallel_tool_calls": true,
      "reasoning": {"effort": "high", "summary": "auto"},
      "store": false,
      "include": ["reasoning.encrypted_content"],
      "prompt_cache_key": "abc"
    })");
    Json expected = Json::parse(R"({
      "model": "gpt-5-codex",
      "messages": [
        {"role": "system", "content": "You are Codex.\n\nSkills."},
        {"role": "user", "content": "<env/>"},
        {"role": "user", "content": "say hello"}
      ],
      "tools": [
        {"type": "function", "function": {"name": "exec_command", "description": "Runs a command",
          "parameters": {"type": "object", "properties": {"cmd": {"type": "string"}}, "required": ["cmd"]}}},
        {"type": "function", "function": {"name": "goals__get_goal", "description": "Get",
          "parameters": {"type": "object", "properties": {}}}}
      ],
      "tool_choice": "auto",
      "parallel_tool_calls": true,
      "reasoning_effort": "high",
      "stream": true,
      "stream_options": {"include_usage": true}
    })");
    EXPECT_EQ(chat, expected) << chat.dump(2);
}

TEST(ChatRequest, ToolHistoryPairsCallsWithOutputs) {
    Json chat = convert(R"({
      "model": "m",
      "input": [
        {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "list files"}]},
        {"type": "reasoning", "id": "rs_1", "summary": [], "encrypted_content": "xyz"},
        {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "Looking."}]},
        {"type": "function_call", "call_id": "call_a", "name": "exec_command", "arguments": "{\"cmd\":\"ls\"}"},
        {"type": "function_call", "call_id": "call_b", "name": "get_goal", "namespace": "goals", "arguments": "{}"},
        {"type": "function_call_output", "call_id": "call_a", "output": "a.txt"},
        {"type": "function_call_output", "call_id": "call_b", "output": [{"type": "input_text", "text": "none"}]},
        {"type": "custom_tool_call", "call_id": "call_c", "name": "apply_patch", "input": "*** Begin Patch"},
        {"type": "custom_tool_call_output", "call_id": "call_c", "output": "ok"},
        {"type": "web_search_call", "id": "ws_1", "status": "completed"},
        {"role": "user", "content": "thanks"}
      ]
    })");
    Json expected = Json::parse(R"([
      {"role": "user", "content": "list files"},
      {"role": "assistant", "content": "Looking.", "tool_calls": [
        {"id": "call_a", "type": "function", "function": {"name": "exec_command", "arguments": "{\"cmd\":\"ls\"}"}},
        {"id": "call_b", "type": "function", "function": {"name": "goals__get_goal", "arguments": "{}"}}
      ]},
      {"role": "tool", "tool_call_id": "call_a", "content": "a.txt"},
      {"role": "tool", "tool_call_id": "call_b", "content": "none"},
      {"role": "assistant", "content": null, "tool_calls": [
        {"id": "call_c", "type": "function", "function": {"name": "apply_patch", "arguments": "{\"input\":\"*** Begin Patch\"}"}}
      ]},
      {"role": "tool", "tool_call_id": "call_c", "content": "ok"},
      {"role": "user", "content": "thanks"}
    ])");
    EXPECT_EQ(chat["messages"], expected) << chat["messages"].dump(2);
    EXPECT_FALSE(chat.contains("stream"));
    EXPECT_FALSE(chat.contains("tools"));
}

TEST(ChatRequest, InstructionsTextInputImagesAndFormats) {
    Json chat = convert(R"({
      "model": "m",
      "instructions": "Be brief.",
      "input": "hi",
      "max_output_tokens": 100,
      "temperature": 0.5,
      "text": {"format": {"type": "json_schema", "name": "out", "schema": {"type": "object"}, "strict": true}}
    })");
    EXPECT_EQ(chat["messages"], Json::parse(R"([{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}])"));
    EXPECT_EQ(chat["max_tokens"], 100);
    EXPECT_EQ(chat["temperature"], 0.5);
    EXPECT_EQ(chat["response_format"],
              Json::parse(R"({"type":"json_schema","json_schema":{"name":"out","schema":{"type":"object"},"strict":true}})"));

    Json images = convert(R"({"model":"m","input":[{"role":"user","content":[
      {"type":"input_text","text":"what is this"},
      {"type":"input_image","image_url":"data:image/png;base64,AAAA","detail":"low"}]}]})");
    EXPECT_EQ(images["messages"][0]["content"], Json::parse(R"([
      {"type":"text","text":"what is this"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"low"}}])"));

    // A developer message in the middle of the conversation stays where it is.
    Json mid = convert(R"({"model":"m","input":[
      {"role":"user","content":"a"},{"role":"developer","content":"switch"},{"role":"user","content":"b"}]})");
    EXPECT_EQ(mid["messages"][1], Json::parse(R"({"role":"system","content":"switch"})"));
}

TEST(ChatRequest, CustomToolCarriesItsGrammar) {
    Json chat = convert(R"({"model":"m","input":"x","tools":[
      {"type":"custom","name":"apply_patch","description":"Edit files.",
       "format":{"type":"grammar","syntax":"lark","definition":"start: patch"}}],
      "tool_choice":{"type":"custom","name":"apply_patch"}})");
    const Json& fn = chat["tools"][0]["function"];
    EXPECT_EQ(fn["name"], "apply_patch");
    EXPECT_EQ(fn["parameters"]["required"], Json::array({"input"}));
    EXPECT_EQ(fn["parameters"]["properties"]["input"]["type"], "string");
    std::string description = fn["description"];
    EXPECT_EQ(description.rfind("Edit files.", 0), 0u);
    EXPECT_NE(description.find("lark grammar:\nstart: patch"), std::string::npos);
    EXPECT_EQ(chat["tool_choice"], Json::parse(R"({"type":"function","function":{"name":"apply_patch"}})"));
}

TEST(ChatRequest, ToolChoiceForms) {
    struct Case {
        const char* choice;
        const char* expected;
    } cases[] = {
        {R"("required")", R"("required")"},
        {R"("none")", R"("none")"},
        {R"({"type":"function","name":"f"})", R"({"type":"function","function":{"name":"f"}})"},
        {R"({"type":"function","name":"get_goal","namespace":"goals"})",
         R"({"type":"function","function":{"name":"goals__get_goal"}})"},
        {R"({"type":"allowed_tools","tools":[]})", R"("auto")"},
    };
    for (const Case& c : cases) {
        Json req = Json::parse(R"({"model":"m","input":"x","tools":[{"type":"function","name":"f"}]})");
        req["tool_choice"] = Json::parse(c.choice);
        auto chat = responses_to_chat_request(req);
        ASSERT_TRUE(chat);
        EXPECT_EQ((*chat)["tool_choice"], Json::parse(c.expected)) << c.choice;
        // A function without parameters still gets an object schema.
        EXPECT_EQ((*chat)["tools"][0]["function"]["parameters"], Json::parse(R"({"type":"object","properties":{}})"));
    }
}

TEST(ChatRequest, RefusesWhatCannotBeConverted) {
    EXPECT_FALSE(responses_to_chat_request(Json::array()));
    EXPECT_FALSE(responses_to_chat_request(Json::parse(R"({"model":"m","input":5})")));
    EXPECT_FALSE(responses_to_chat_request_text(R"({"model":"m","input":5})", std::nullopt));
    // Only hosted tools: the request goes without tools rather than failing.
    auto chat = responses_to_chat_request(Json::parse(R"({"model":"m","input":"x","tools":[{"type":"web_search"}],"tool_choice":"auto"})"));
    ASSERT_TRUE(chat);
    EXPECT_FALSE(chat->contains("tools"));
    EXPECT_FALSE(chat->contains("tool_choice"));
}

// The text form takes the model a route or a channel chose, in the place
// of the request's own or first when the request has none, also when the
// request names its own after the conversation; a conversation of many items
// comes out in order.
TEST(ChatRequest, TextFormWithAChosenModel) {
    const char* bodies[] = {
        R"({"stream":false,"model":"asked","input":[{"type":"message","role":"user","content":"a"},
        {"type":"function_call","call_id":"c","name":"f","arguments":{"x":1}},{"type":"function_call_output","call_id":"c","output":"r"}]})",
        R"({"input":[{"role":"user","content":"u"},{"role":"user","content":"v"},{"role":"user","content":"w"}],"model":"asked","instructions":"i"})",
    };
    for (const char* body : bodies) {
        Json tree = Json::parse(body);
        tree["model"] = "routed";
        auto expected = responses_to_chat_request(tree);
        ASSERT_TRUE(expected);
        auto chat = responses_to_chat_request_text(body, std::string("routed"));
        ASSERT_TRUE(chat);
        EXPECT_EQ(*chat, expected->dump());
        EXPECT_EQ(Json::parse(*chat)["messages"].size(), 3u + tree.contains("instructions"));
        EXPECT_TRUE(chat->starts_with(R"({"model":"routed",)")) << *chat;
    }

    auto without = responses_to_chat_request_text(R"({"input":"hi"})", std::string("routed"));
    ASSERT_TRUE(without);
    EXPECT_EQ(*without, R"({"model":"routed","messages":[{"role":"user","content":"hi"}]})");
}

}  // namespace
}  // namespace vv::proxy

namespace vv::proxy {
namespace {

// Names Chat relays refuse (dots, over 64 bytes) get stand-ins that are valid
// and distinct; the answer's calls map back to the namespaced tool.
TEST(ChatRequest, ToolNamesChatRelaysAccept) {
    Json chat = convert(R"({
      "model": "m", "stream": true,
      "tools": [
        {"type": "namespace", "name": "mcp__docs", "tools": [
          {"type": "function", "name": "search.query", "parameters": {"type": "object"}},
          {"type": "function", "name": "search_query", "parameters": {"type": "object"}}]},
        {"type": "function", "name": "a_really_long_tool_name_that_goes_on_and_on_past_the_sixty_four_byte_limit", "parameters": {"type": "object"}}
      ],
      "input": [
        {"type": "function_call", "call_id": "c1", "name": "search.query", "namespace": "mcp__docs", "arguments": "{}"},
        {"type": "function_call_output", "call_id": "c1", "output": "found"}
      ]
    })");
    std::vector<std::string> names;
    for (const Json& t : chat["tools"]) names.push_back(t["function"]["name"]);
    ASSERT_EQ(names.size(), 3u);
    for (const std::string& n : names) {
        EXPECT_TRUE(n.size() >= 1 && n.size() <= 64) << n;
        for (char c : n) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') << n;
    }
    EXPECT_EQ(names[1], "mcp__docs__search_query");  // valid names stay as they are
    EXPECT_NE(names[0], names[1]);
    EXPECT_EQ(chat["messages"][0]["tool_calls"][0]["function"]["name"], names[0]);

    // The relay calls the stand-in; Codex gets its namespaced tool back.
    auto state = chat_stream_state_new(Json::parse(R"({"model":"m","tools":[{"type":"namespace","name":"mcp__docs","tools":[
        {"type":"function","name":"search.query"}]}]})"));
    std::string out = parse_chat_stream(*state, "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"k\","
                                                "\"function\":{\"name\":\"" + names[0] + "\",\"arguments\":\"{}\"}}]},"
                                                "\"finish_reason\":\"tool_calls\"}]}\n\ndata: [DONE]\n\n");
    auto done = out.rfind("data: {\"type\":\"response.completed\"");
    ASSERT_NE(done, std::string::npos);
    Json completed = Json::parse(out.substr(done + 6, out.find("\n\n", done) - done - 6));
    EXPECT_EQ(completed["response"]["output"][0]["name"], "search.query");
    EXPECT_EQ(completed["response"]["output"][0]["namespace"], "mcp__docs");
}

// Text the assistant said between a call and its result joins the calling
// message: the tool results must follow it directly.
TEST(ChatRequest, TextBetweenACallAndItsResultKeepsThemTogether) {
    Json chat = convert(R"({"model": "m", "input": [
        {"type": "message", "role": "user", "content": "go"},
        {"type": "function_call", "call_id": "c1", "name": "exec_command", "arguments": "{}"},
        {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "Running it."}]},
        {"type": "function_call_output", "call_id": "c1", "output": "done"},
        {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "All done."}]}
    ]})");
    Json expected = Json::parse(R"([
      {"role": "user", "content": "go"},
      {"role": "assistant", "content": "Running it.", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "exec_command", "arguments": "{}"}}]},
      {"role": "tool", "tool_call_id": "c1", "content": "done"},
      {"role": "assistant", "content": "All done."}
    ])");
    EXPECT_EQ(chat["messages"], expected) << chat["messages"].dump(2);
}

}  // namespace
}  // namespace vv::proxy

namespace vv::proxy {
namespace {

// The text form copies the strings of a conversation as they are written
// where the tree's writer would write them the same, and writes them anew
// where not; either way its bytes are the tree's.
TEST(ChatRequest, TextFormAgreesWithTheTree) {
    const char* cases[] = {
        // Escapes the writer keeps, and ones it writes otherwise (\/, \u0041,
        // upper-case hex, \u0008 for \b, \u007f for the byte itself).
        R"({"model":"m","input":[{"role":"user","content":"q\"b\\c\n\t\r\f\b\u0001\u001f end"},
            {"role":"assistant","content":"s\/l \u0041 \u001F \u0008 \u007f \u00e9"}]})",
        // Surrogate pairs, escaped and not, and other text beyond ASCII.
        R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"\ud83d\ude00 😀 中文 \u4e2d"}]},
            {"type":"function_call_output","call_id":"c","output":"\uD83D\uDE00"}]})",
        // Empty strings: skipped messages, and empty lines joined.
        R"({"model":"m","instructions":"","input":[{"role":"developer","content":""},{"role":"user","content":""},
            {"role":"user","content":[]},{"role":"assistant","content":[{"type":"output_text","text":""}]},
            {"role":"user","content":[{"type":"input_text","text":""},{"type":"input_text","text":"a"}]},
            {"role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_text","text":""},{"type":"input_text","text":"b"}]},
            {"type":"function_call_output","call_id":"c","output":""}]})",
        // Content arrays: every kind of text part, strings, parts without a
        // type, parts that are no text.
        R"({"model":"m","input":[{"role":"assistant","content":[{"type":"refusal","refusal":"no"},
            {"type":"summary_text","text":"s"},{"type":"reasoning_text","text":"r"},"plain",{"text":"untyped"},
            {"type":5,"text":"odd type"},{"text":7},5,null,[],{"type":"input_image","image_url":"u"},{"type":"text","text":"t"}]}]})",
        // Instructions and developer messages at the head form one message; a
        // later one stays where it is.
        R"({"model":"m","instructions":"Be \"brief\".","input":[{"role":"system","content":"one"},
            {"role":"developer","content":[{"type":"input_text","text":"two"},{"type":"input_text","text":"three"}]},
            {"role":"user","content":"u"},{"role":"developer","content":"later"}]})",
        // Calls and their outputs in every form.
        R"({"model":"m","input":[
            {"type":"function_call","call_id":"c1","name":"exec","arguments":"{\"cmd\":\"echo \\\"hi\\\"\\n\"}"},
            {"type":"function_call","id":"c2","name":"n.a.m.e","namespace":"ns","arguments":{"x":[1,2.50,1e2,"\/"]}},
            {"type":"function_call","call_id":"c3","name":"f","arguments":null},
            {"type":"function_call","call_id":"c4","name":"f"},
            {"type":"function_call","call_id":5,"name":7},
            {"type":"message","role":"assistant","content":"said between"},
            {"type":"message","role":"assistant","content":"and more"},
            {"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":"l1"},{"type":"output_text","text":"l2"}]},
            {"type":"function_call_output","call_id":"c2","output":{"ok":true,"n":1.0}},
            {"type":"function_call_output","call_id":"c3","output":12},
            {"type":"function_call_output","call_id":"c4","output":null},
            {"type":"custom_tool_call_output","id":"c5"},
            {"type":"custom_tool_call","call_id":"k1","name":"apply_patch","input":"*** \"Begin\"\n\\ \u00e9 \/"},
            {"type":"custom_tool_call","call_id":"k2","name":"apply_patch","input":{"a":1}},
            {"type":"custom_tool_call","call_id":"k3","name":"apply_patch"},
            {"type":"custom_tool_call_output","call_id":"k1","output":"done"}]})",
        // Items without a Chat form, items that are no objects, messages
        // without a role or with a role that is no string.
        R"({"model":"m","input":[{"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"x"}],
            "content":[{"type":"reasoning_text","text":"y"}],"encrypted_content":"e"},5,"text",null,[],{},
            {"type":"message","content":"no role"},{"role":5,"content":"x"},{"type":"item_reference","id":"i"},
            {"role":"user","content":"kept"}]})",
        // Images, files and audio: a user message keeps them as parts.
        R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"look"},
            {"type":"input_image","image_url":"data:image/png;base64,AA\/\/","detail":"high"},
            {"type":"input_image","image_url":{"url":"https://x/a.png"}},
            {"type":"input_image","image_url":""},{"type":"input_image","image_url":{"url":5}},
            {"type":"input_file","file_data":"data:application/pdf;base64,QQ==","filename":"a \"b\".pdf"},
            {"type":"input_file","file_data":""},{"type":"input_file","filename":"none.pdf"},
            {"type":"input_audio","input_audio":{"data":"UklG","format":"wav","rate":1.50}},
            {"type":"input_audio","input_audio":"no object"},"plain part"]},
            {"role":"user","content":[{"type":"input_image","image_url":""},{"type":"input_text","text":"only text"}]},
            {"role":"assistant","content":[{"type":"input_image","image_url":"u"},{"type":"output_text","text":"said"}]}]})",
        // A member written twice in an item or a part: the last one counts,
        // whatever it is; keys written with escapes are the same keys.
        R"({"model":"m","input":[{"type":"message","role":"user","content":"first","content":"second"},
            {"role":"user","content":[{"type":"input_text","text":"a","text":5},{"type":"input_text","text":5,"text":"b"}]},
            {"type":"function_call","type":"function_call_output","call_id":"c","output":"o"},
            {"t\u0079pe":"message","r\u006fle":"user","cont\u0065nt":"escaped keys"},
            {"role":"user","content":[{"type":"input_image","image_url":"u","image_url":{"url":"v"}},
                {"type":"input_image","image_url":{"url":"w","url":""}}]}]})",
        // The members around the conversation in another order than usual.
        R"({"input":[{"role":"user","content":"u"}],"instructions":"late","model":"late model","stream":true})",
        R"({"input":[{"role":"developer","content":"d"},{"role":"user","content":"u"}],"instructions":"late","model":"m"})",
        R"({"input":[],"instructions":"only"})",
        R"({"input":[{"role":"developer","content":""}],"instructions":"late \u00e9","tools":[{"type":"function","name":"f"}]})",
        R"({"input":"text first","instructions":"late","model":"m"})",
        R"({"instructions":5,"input":[{"role":"user","content":"u"}],"instructions_x":"x"})",
        R"({"input":null,"model":{"odd":"model"}})",
        R"({})",
        // A top-level member written twice is read as the tree reads it.
        R"({"model":"a","input":[{"role":"user","content":"x"}],"model":"b","input":"y"})",
        R"({"model":"m","input":"hi","tools":[{"type":"function","name":"a","parameters":{}}],"tool_choice":"required",
            "tools":[{"type":"custom","name":"p"}]})",
        // Tools, read one at a time from the text: none that converts, other
        // kinds, a namespace, a key written with an escape.
        R"({"model":"m","input":"hi","tools":5,"tool_choice":"required","parallel_tool_calls":false})",
        R"({"model":"m","input":"hi","tools":[],"tool_choice":"required"})",
        R"({"model":"m","input":"hi","tools":[{"type":"web_search"},5,null],"tool_choice":"required"})",
        R"({"model":"m","input":"hi","tools":[{"type":"namespace","name":"ns","tools":[{"type":"function","name":"f"},
            {"type":"custom","name":"g"}]},{"type":"web_search"},5,{"type":"function","name":"n.a.m.e","parameters":{"a":1}}],
            "parallel_tool_calls":true,"tool_choice":{"type":"function","name":"f"}})",
        R"({"model":"m","input":"hi","t\u006fols":[{"type":"function","name":"f"}]})",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        convert(c);
    }
}

}  // namespace
}  // namespace vv::proxy
