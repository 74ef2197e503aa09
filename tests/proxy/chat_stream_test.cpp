#include <gtest/gtest.h>

#include <tuple>
#include <string>
#include <vector>

#include "proxy/answer_forms.h"
#include "proxy/chat_translation.h"

namespace vv::proxy {
namespace {

struct Event {
    std::string name;
    Json data;
};

// Splits Responses event-stream text into its frames; every frame must be one
// "data:" line holding a JSON object that names its type.
std::vector<Event> frames(const std::string& text) {
    std::vector<Event> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\n\n", pos);
        EXPECT_NE(end, std::string::npos) << "unterminated frame";
        if (end == std::string::npos) break;
        std::string frame = text.substr(pos, end - pos);
        pos = end + 2;
        EXPECT_EQ(frame.rfind("data: ", 0), 0u) << frame;
        EXPECT_EQ(frame.find('\n'), std::string::npos) << frame;
        Json data = Json::parse(frame.substr(6));
        EXPECT_TRUE(data["type"].is_string()) << frame;
        out.push_back(Event{data["type"].is_string() ? data["type"].get<std::string>() : "", std::move(data)});
    }
    return out;
}

std::vector<std::string> types(const std::vector<Event>& events) {
    std::vector<std::string> t;
    for (const Event& e : events) t.push_back(e.name);
    return t;
}

std::string chunk(const std::string& json) { return "data: " + json + "\n\n"; }

const char* kRequest = R"({"model":"gpt-x","stream":true,"input":"hi","tools":[
  {"type":"function","name":"exec_command","parameters":{"type":"object"}},
  {"type":"custom","name":"apply_patch"},
  {"type":"namespace","name":"goals","tools":[{"type":"function","name":"get_goal"}]}]})";

std::string text_stream() {
    return chunk(R"({"id":"c1","model":"up","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})") +
           chunk(R"({"id":"c1","choices":[{"index":0,"delta":{"reasoning_content":"Let me think."}}]})") +
           chunk(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"Hel"}}]})") +
           chunk(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"lo ✓"}}]})") +
           chunk(R"({"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") +
           chunk(R"({"id":"c1","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})") +
           "data: [DONE]\n\n";
}

TEST(ChatStream, TextStreamInTheOrderClientsExpect) {
    auto state = chat_stream_state_new(Json::parse(kRequest));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->response_id(), "resp_compat");
    std::string out = parse_chat_stream(*state, text_stream());
    EXPECT_TRUE(state->finished());  // [DONE] closes the answer at once
    EXPECT_EQ(chat_stream_take_output(*state), "");
    auto ev = frames(out);
    std::vector<std::string> expected = {
        "response.created",
        "response.output_item.added", "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
        "response.output_item.done",
        "response.output_item.added", "response.content_part.added", "response.output_text.delta",
        "response.output_text.delta", "response.output_item.done", "response.completed"};
    EXPECT_EQ(types(ev), expected);
    EXPECT_EQ(ev[0].data["response"]["id"], "resp_compat_c1");
    EXPECT_EQ(ev[0].data["response"]["model"], "gpt-x");
    EXPECT_EQ(ev[0].data["response"]["status"], "in_progress");
    // What the SDK's accumulator and Codex read of the deltas.
    EXPECT_EQ(ev[7].data, Json::parse(R"({"type":"response.output_text.delta","output_index":1,"content_index":0,"delta":"Hel"})"));
    EXPECT_EQ(ev[3].data["summary_index"], 0);
    EXPECT_EQ(ev[9].data["item"]["content"][0]["text"], "Hello ✓");
    const Json& done = ev.back().data["response"];
    EXPECT_EQ(done["status"], "completed");
    ASSERT_EQ(done["output"].size(), 2u);
    EXPECT_EQ(done["output"][0]["type"], "reasoning");
    EXPECT_EQ(done["output"][1]["content"][0]["text"], "Hello ✓");
    EXPECT_EQ(done["usage"]["input_tokens"], 7);
    EXPECT_EQ(done["usage"]["total_tokens"], 10);
    ASSERT_TRUE(state->usage());
    EXPECT_EQ((*state->usage())["output_tokens"], 3);
    EXPECT_EQ(state->response_id(), "resp_compat_c1");
}

// However the relay's bytes are cut into chunks, the same events come out.
TEST(ChatStream, ChunkBoundariesDoNotMatter) {
    const std::string stream = text_stream();
    auto whole = chat_stream_state_new(Json::parse(kRequest));
    auto reference = types(frames(parse_chat_stream(*whole, stream)));
    for (std::size_t step : {1u, 2u, 3u, 7u, 64u}) {
        auto state = chat_stream_state_new(Json::parse(kRequest));
        std::string out;
        for (std::size_t i = 0; i < stream.size(); i += step) out += parse_chat_stream(*state, stream.substr(i, step));
        out += chat_stream_take_output(*state);
        auto ev = frames(out);
        EXPECT_EQ(types(ev), reference) << "step " << step;
        EXPECT_EQ(ev.back().data["response"]["output"][1]["content"][0]["text"], "Hello ✓");
    }
}

TEST(ChatStream, ToolCallsSplitAcrossChunks) {
    auto state = chat_stream_state_new(Json::parse(kRequest));
    std::string in =
        chunk(R"({"id":"c2","choices":[{"delta":{"content":"Running."}}]})") +
        chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_A","type":"function","function":{"name":"exec_command","arguments":""}}]}}]})") +
        chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"cmd\":"}}]}}]})") +
        chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"ls\"}"}}]}}]})") +
        chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_B","function":{"name":"apply_patch","arguments":"{\"input\":"}}]}}]})") +
        chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\"*** Begin Patch\"}"}}]}}]})") +
        chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"call_C","function":{"name":"goals__get_goal"}}]}}]})") +
        chunk(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
    std::string out = parse_chat_stream(*state, in);
    // No [DONE]: the answer closes when the upstream ends.
    out += chat_stream_take_output(*state);
    auto ev = frames(out);
    std::vector<std::string> expected = {
        "response.created",
        "response.output_item.added", "response.content_part.added", "response.output_text.delta",
        "response.output_item.done",
        "response.output_item.added", "response.function_call_arguments.delta", "response.function_call_arguments.delta",
        "response.output_item.added",  // the custom tool: its input goes out whole when it is complete
        "response.output_item.added",
        "response.output_item.done",
        "response.custom_tool_call_input.delta", "response.custom_tool_call_input.done", "response.output_item.done",
        "response.output_item.done",
        "response.completed"};
    EXPECT_EQ(types(ev), expected);
    EXPECT_EQ(ev[5].data["item"]["arguments"], "");  // accumulators need an empty string to append to
    EXPECT_EQ(ev[5].data["item"]["name"], "exec_command");
    const Json& output = ev.back().data["response"]["output"];
    ASSERT_EQ(output.size(), 4u);
    EXPECT_EQ(output[1], Json::parse(R"({"id":")" + output[1]["id"].get<std::string>() +
                                     R"(","type":"function_call","status":"completed","arguments":"{\"cmd\":\"ls\"}","call_id":"call_A","name":"exec_command"})"));
    EXPECT_EQ(output[2]["type"], "custom_tool_call");
    EXPECT_EQ(output[2]["input"], "*** Begin Patch");
    EXPECT_EQ(output[2]["call_id"], "call_B");
    EXPECT_EQ(output[3]["name"], "get_goal");
    EXPECT_EQ(output[3]["namespace"], "goals");
    EXPECT_EQ(output[3]["arguments"], "{}");
    for (std::size_t i = 0; i < output.size(); ++i) {
        // Every item's done event names the index the item has in the output.
        bool found = false;
        for (const Event& e : ev)
            if (e.name == "response.output_item.done" && e.data["item"]["id"] == output[i]["id"]) {
                EXPECT_EQ(e.data["output_index"], i);
                found = true;
            }
        EXPECT_TRUE(found);
    }
}

TEST(ChatStream, RelayThatNumbersEveryCallZero) {
    auto state = chat_stream_state_new(Json::parse(kRequest));
    std::string in =
        chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"exec_command","arguments":"{\"cmd\":\"pwd\"}"}}]}}]})") +
        chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"b","function":{"name":"exec_command","arguments":"{\"cmd\":\"ls\"}"}}]}}]})") +
        chunk(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") + "data: [DONE]\n\n";
    auto ev = frames(parse_chat_stream(*state, in));
    const Json& output = ev.back().data["response"]["output"];
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output[0]["call_id"], "a");
    EXPECT_EQ(output[0]["arguments"], "{\"cmd\":\"pwd\"}");
    EXPECT_EQ(output[1]["call_id"], "b");
    EXPECT_EQ(output[1]["arguments"], "{\"cmd\":\"ls\"}");
}

TEST(ChatStream, UpstreamErrorMidStream) {
    auto state = chat_stream_state_new(Json::parse(kRequest));
    std::string out = parse_chat_stream(
        *state, chunk(R"({"id":"c3","choices":[{"delta":{"content":"par"}}]})") +
                    chunk(R"({"error":{"message":"upstream overloaded","type":"server_error","code":"overloaded"}})") +
                    chunk(R"({"choices":[{"delta":{"content":"ignored"}}]})"));
    EXPECT_TRUE(state->finished());
    auto ev = frames(out);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().name, "response.failed");
    EXPECT_EQ(ev.back().data["response"]["error"], Json::parse(R"({"code":"overloaded","message":"upstream overloaded"})"));
    EXPECT_EQ(ev.back().data["response"]["status"], "failed");
    for (const Event& e : ev) EXPECT_NE(e.name, "response.completed");
    EXPECT_EQ(chat_stream_take_output(*state), "");

    // The `event: error` form of some relays.
    auto other = compat_response_state_new();
    auto ev2 = frames(parse_chat_stream(other, "event: error\ndata: {\"message\":\"bad key\",\"code\":401}\n\n"));
    ASSERT_EQ(ev2.size(), 2u);
    EXPECT_EQ(ev2[1].data["response"]["error"], Json::parse(R"({"code":"401","message":"bad key"})"));
}

TEST(ChatStream, EndsWithoutFinishOrDone) {
    // A cut stream is not passed off as a complete answer.
    auto state = chat_stream_state_new(Json::parse(kRequest));
    std::string out = parse_chat_stream(*state, chunk(R"({"choices":[{"delta":{"content":"half"}}]})") + "data: {\"choi");
    out += chat_stream_take_output(*state);
    auto ev = frames(out);
    EXPECT_EQ(ev.back().name, "response.failed");
    EXPECT_EQ(ev.back().data["response"]["error"]["code"], "stream_interrupted");

    // Nothing at all from the relay: still a well-formed failed answer.
    auto empty = compat_response_state_new();
    auto ev2 = frames(chat_stream_take_output(empty));
    EXPECT_EQ(types(ev2), (std::vector<std::string>{"response.created", "response.failed"}));
    EXPECT_EQ(ev2[0].data["response"]["id"], "resp_compat");
    EXPECT_EQ(ev2[0].data["response"]["model"], "");
}

TEST(ChatStream, FinishAfterTransportFailure) {
    auto state = chat_stream_state_new(Json::parse(kRequest));
    std::string out = parse_chat_stream(*state, chunk(R"({"choices":[{"delta":{"content":"x"}}]})"));
    out += chat_stream_finish(*state, "Stream error: connection reset", "stream_error");
    EXPECT_TRUE(state->finished());
    auto ev = frames(out);
    EXPECT_EQ(ev.back().name, "response.failed");
    EXPECT_EQ(ev.back().data["response"]["error"], Json::parse(R"({"code":"stream_error","message":"Stream error: connection reset"})"));
    EXPECT_EQ(chat_stream_finish(*state, "again", "stream_error"), "");
    EXPECT_EQ(chat_stream_take_output(*state), "");
}

TEST(ChatStream, EventStreamSyntaxVariants) {
    struct Case {
        const char* name;
        std::string in;
    } cases[] = {
        {"crlf", "data: {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\r\n\r\ndata: [DONE]\r\n\r\n"},
        {"lone cr", "data: {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\r\rdata: [DONE]\r\r"},
        {"no blank lines", "data: {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\ndata: [DONE]\n"},
        {"comments and no space", ": keep-alive\n\ndata:{\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\n\ndata:[DONE]\n\n"},
        {"multi-line data", "data: {\"choices\":\ndata: [{\"delta\":{\"content\":\"A\"}}]}\n\ndata: [DONE]\n\n"},
        {"id and retry fields", "id: 1\nretry: 10\ndata: {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\n\ndata: [DONE]\n\n"},
    };
    for (const Case& c : cases) {
        auto state = compat_response_state_new();
        std::string out;
        for (char ch : c.in) out += parse_chat_stream(state, std::string_view(&ch, 1));
        out += chat_stream_take_output(state);
        auto ev = frames(out);
        ASSERT_FALSE(ev.empty()) << c.name;
        EXPECT_EQ(ev.back().name, "response.completed") << c.name;
        EXPECT_EQ(ev.back().data["response"]["output"][0]["content"][0]["text"], "A") << c.name;
    }
}

// Chunks are read exactly as the JSON reader reads them, whether the quick
// scan takes them or not: escapes decoded, the last of two equal members; an
// unpaired surrogate escape, which the clients' readers take, is U+FFFD; and
// a text the reader rejects ends the answer as failed, saying so. None of the
// chunks finishes its answer, so the others end as interrupted.
TEST(ChatStream, ChunkTextIsReadAsJson) {
    const std::string invalid = "invalid_chunk";
    struct Case {
        const char* name;
        std::string json;
        std::string text;  // the answer's text deltas, joined
        std::string arguments = {};
        std::string code = "stream_interrupted";  // of the closing response.failed
    } cases[] = {
        {"escapes", R"({"choices":[{"delta":{"content":"a\"b\\c\n\t\u00e9\ud83d\ude00\/\u4E2D"}}]})",
         "a\"b\\c\n\t\xC3\xA9\xF0\x9F\x98\x80/\xE4\xB8\xAD"},
        {"escapes after long plain runs",
         R"({"choices":[{"delta":{"content":"0123456789abcdef\"0123456789abcdef\\0123456789\u4e2d\u6587\u4e2d\u6587x\u0001\u001f0123456789\n"}}]})",
         "0123456789abcdef\"0123456789abcdef\\0123456789\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87x\x01\x1f" "0123456789\n"},
        {"raw UTF-8 and DEL", "{\"choices\":[{\"delta\":{\"content\":\"\xE4\xB8\xAD\x7F\"}}]}", "\xE4\xB8\xAD\x7F"},
        {"escaped nul", R"({"choices":[{"delta":{"content":"a\u0000b"}}]})", std::string("a\0b", 3)},
        {"last of equal members", R"({"choices":[{"delta":{"content":"one","content":"two"}}]})", "two"},
        {"escaped member name", R"({"ch\u006fices":[{"delta":{"content":"k"}}]})", "k"},
        {"spaces everywhere", " { \"choices\" : [ { \"index\" : 0 , \"delta\" : { \"content\" : \"w\" } } ] } ", "w"},
        {"second choice skipped", R"({"choices":[{"index":1,"delta":{"content":"no"}},{"index":0,"delta":{"content":"yes"}}]})",
         "yes"},
        {"fractional index is no index", R"({"choices":[{"index":1.0,"delta":{"content":"f"}}]})", "f"},
        {"index beyond 64 bits is no index", R"({"choices":[{"index":18446744073709551616,"delta":{"content":"b"}}]})",
         "b"},
        {"other members of any kind", R"({"x":[1.5e+3,-0.0,true,false,null,{},[]],"choices":[{"delta":{"content":"o"}}]})",
         "o"},
        {"lone high surrogate", R"({"choices":[{"delta":{"content":"\ud800x"}}]})", "\xEF\xBF\xBDx"},
        {"lone low surrogate", R"({"choices":[{"delta":{"content":"\udc00"}}]})", "\xEF\xBF\xBD"},
        {"lone surrogate behind an escaped member name", R"({"ch\u006fices":[{"delta":{"content":"\udc00k"}}]})",
         "\xEF\xBF\xBDk"},
        {"escaped member names at every level",
         R"({"ch\u006fices":[{"d\u0065lta":{"c\u006fntent":"e","t\u006fol_calls":[{"ind\u0065x":0,"\u0069d":"c","f\u0075nction":{"n\u0061me":"exec_command","\u0061rguments":"{}"}}]}}]})",
         "e", "{}"},
        // Chunks beyond the shapes relays send are read by the JSON reader.
        {"nested deeper than relays nest",
         R"({"x":)" + std::string(40, '[') + std::string(40, ']') + R"(,"choices":[{"delta":{"content":"d"}}]})", "d"},
        {"larger than relays send",
         R"({"pad":")" + std::string(3u << 19, 'p') + R"(","choices":[{"delta":{"content":"L\u00e9"}}]})",
         "L\xC3\xA9"},
        {"unknown escape", R"({"choices":[{"delta":{"content":"\x"}}]})", "", "", invalid},
        {"invalid UTF-8", "{\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}", "", "", invalid},
        {"overlong UTF-8", "{\"choices\":[{\"delta\":{\"content\":\"\xC0\xAF\"}}]}", "", "", invalid},
        {"encoded surrogate", "{\"choices\":[{\"delta\":{\"content\":\"\xED\xA0\x80\"}}]}", "", "", invalid},
        {"raw tab", "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", "", "", invalid},
        {"leading zero", R"({"n":01,"choices":[{"delta":{"content":"z"}}]})", "", "", invalid},
        {"number beyond a double", R"({"n":-2e400,"choices":[{"delta":{"content":"z"}}]})", "", "", invalid},
        {"tiny number is zero", R"({"n":1e-400,"choices":[{"delta":{"content":"z"}}]})", "z"},
        {"long integer", R"({"n":1234567890123456789012345678901234567890,"choices":[{"delta":{"content":"z"}}]})", "z"},
        {"trailing text", R"({"choices":[{"delta":{"content":"t"}}]} x)", "", "", invalid},
        {"trailing comma", R"({"choices":[{"delta":{"content":"t"}}],})", "", "", invalid},
        {"a JSON value that is no object", R"(["choices"])", "", "", invalid},
        {"escaped arguments",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"exec_command","arguments":"{\"cmd\":\"ls\\n\"}"}}]}}]})",
         "", R"({"cmd":"ls\n"})"},
    };
    for (const Case& c : cases) {
        auto state = chat_stream_state_new(Json::parse(kRequest));
        std::string out = parse_chat_stream(*state, "data: " + c.json + "\n\n");
        out += chat_stream_take_output(*state);
        std::string text, arguments;
        auto ev = frames(out);
        for (const Event& e : ev) {
            if (e.name == "response.output_text.delta") text += e.data["delta"].get<std::string>();
            if (e.name == "response.output_item.done" && e.data["item"]["type"] == "function_call")
                arguments = e.data["item"]["arguments"].get<std::string>();
        }
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(arguments, c.arguments) << c.name;
        ASSERT_FALSE(ev.empty()) << c.name;
        EXPECT_EQ(ev.back().name, "response.failed") << c.name;
        EXPECT_EQ(ev.back().data["response"]["error"]["code"], c.code) << c.name;
    }
}

TEST(ChatStream, OverlongLineEndsTheConversion) {
    auto state = compat_response_state_new();
    std::string big(kChatStreamMaxLineBytes / 4, 'x');
    std::string out = parse_chat_stream(state, "data: {\"choices\":[{\"delta\":{\"content\":\"");
    for (int i = 0; i < 5 && !state.finished(); ++i) out += parse_chat_stream(state, big);
    EXPECT_TRUE(state.finished());
    auto ev = frames(out);
    EXPECT_EQ(ev.back().name, "response.failed");
    EXPECT_EQ(ev.back().data["response"]["error"]["code"], "response_too_large");
    EXPECT_EQ(parse_chat_stream(state, "data: [DONE]\n\n"), "");
}

// A relay's value nested a million levels deep, in each place where an error
// is written back out, is text that is not JSON: the answer fails saying so
// and the helper survives (the written form would have overflowed its stack).
// A whole answer that is not JSON may have been cut off.
TEST(ChatStream, DeeplyNestedRelayValuesAreNotJson) {
    const std::string deep = std::string(1 << 20, '[') + std::string(1 << 20, ']');
    struct Case {
        const char* what;
        std::string in;
        std::string code;
    } cases[] = {
        {"error member", chunk(R"({"choices":[{"delta":{"content":"A"}}]})") + chunk(R"({"error":)" + deep + "}"),
         "invalid_chunk"},
        {"error event", chunk(R"({"choices":[{"delta":{"content":"A"}}]})") + "event: error\n" + chunk(deep),
         "invalid_chunk"},
        {"whole answer", R"({"error":{"message":)" + deep + "}}", "stream_interrupted"},
    };
    for (const Case& c : cases) {
        auto state = compat_response_state_new();
        std::string out = parse_chat_stream(state, c.in);
        out += chat_stream_take_output(state);
        auto ev = frames(out);
        ASSERT_FALSE(ev.empty()) << c.what;
        EXPECT_EQ(ev.back().name, "response.failed") << c.what;
        EXPECT_EQ(ev.back().data["response"]["error"]["code"], c.code) << c.what;
    }
}

// A relay that cuts text by UTF-16 units sends the two halves of a character
// in two deltas of one item: the character goes out whole, in the later
// delta. A half that finds no partner is U+FFFD, at the latest when its item
// ends.
TEST(ChatStream, SurrogateHalvesAcrossDeltas) {
    auto state = chat_stream_state_new(Json::parse(kRequest));
    std::string out = parse_chat_stream(
        *state,
        chunk(R"({"choices":[{"delta":{"content":"Result \ud83d"}}]})") +
            chunk(R"({"choices":[{"delta":{"content":"\udc4b\ud83c"}}]})") +
            chunk(R"({"choices":[{"delta":{"content":"\udffd seen \ud83d"}}]})") +
            chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"exec_command","arguments":"{\"cmd\":\"echo \ud83d"}}]}}]})") +
            chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\ude00\"}"}}]}}]})") +
            chunk(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"));
    out += chat_stream_take_output(*state);
    std::vector<std::string> text, arguments;
    const auto ev = frames(out);
    for (const Event& e : ev) {
        if (e.name == "response.output_text.delta") text.push_back(e.data["delta"]);
        if (e.name == "response.function_call_arguments.delta") arguments.push_back(e.data["delta"]);
    }
    EXPECT_EQ(text, (std::vector<std::string>{"Result ", "\U0001F44B", "\U0001F3FD seen ", "\uFFFD"}));
    EXPECT_EQ(arguments, (std::vector<std::string>{"{\"cmd\":\"echo ", "\U0001F600\"}"}));
    const Json& output = ev.back().data["response"]["output"];
    EXPECT_EQ(output[0]["content"][0]["text"], "Result \U0001F44B\U0001F3FD seen \uFFFD");
    EXPECT_EQ(output[1]["arguments"], "{\"cmd\":\"echo \U0001F600\"}");
}

TEST(ChatStream, StateOnlyForObjectRequests) {
    EXPECT_FALSE(chat_stream_state_new(Json::array()));
    EXPECT_FALSE(chat_stream_state_new(Json("text")));
    auto fresh = compat_response_state_new();
    EXPECT_EQ(fresh.response_id(), "resp_compat");
    EXPECT_FALSE(fresh.usage());
    EXPECT_FALSE(fresh.finished());
}

}  // namespace
}  // namespace vv::proxy

namespace vv::proxy {

namespace {

// The last event of a whole conversion, fed as `parts`.
Event convert_in_parts(const std::vector<std::string_view>& parts) {
    auto state = chat_stream_state_new(Json::parse(kRequest));
    std::string out;
    for (std::string_view p : parts) out += parse_chat_stream(*state, p);
    out += chat_stream_take_output(*state);
    auto ev = frames(out);
    // Whatever ends up in the final object was announced as done on the way.
    std::vector<Json> done_items;
    for (const Event& e : ev)
        if (e.name == "response.output_item.done") done_items.push_back(e.data["item"]);
    EXPECT_FALSE(ev.empty());
    if (ev.empty()) return {};
    EXPECT_EQ(Json(done_items), ev.back().data["response"]["output"]);
    return ev.back();
}

// What a row expects of the final object: the closing event, the status, the
// item kinds with their status and names, the text, and the error code.
struct Outcome {
    std::string event;
    std::string status;
    std::vector<std::string> items;  // "message:completed", "function_call:completed:exec_command", ...
    std::string text;
    std::string error_code;
};

Outcome outcome_of(const Event& last) {
    Outcome o;
    o.event = last.name;
    const Json& r = last.data["response"];
    o.status = r["status"];
    for (const Json& item : r["output"]) {
        std::string kind = item["type"].get<std::string>();
        std::string desc = kind + ":" + item.value("status", std::string("-"));
        if (item.contains("name")) desc += ":" + item["name"].get<std::string>();
        if (kind == "function_call") desc += ":" + item["arguments"].get<std::string>();
        o.items.push_back(desc);
        if (kind == "message") o.text += item["content"][0]["text"].get<std::string>();
    }
    if (r["error"].is_object()) o.error_code = r["error"]["code"];
    return o;
}

// The converter's outcome in the terms a collected Chat completion keeps:
// the items without their status, the text.
std::vector<std::string> items_without_status(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const std::string& item : items) {
        const std::size_t kind_end = item.find(':');
        const std::size_t status_end = item.find(':', kind_end + 1);
        out.push_back(item.substr(0, kind_end) + (status_end == std::string::npos ? "" : item.substr(status_end)));
    }
    return out;
}

std::vector<std::string> items_of_completion(const Json& completion) {
    std::vector<std::string> out;
    const Json& message = completion["choices"][0]["message"];
    if (message.contains("reasoning_content")) out.push_back("reasoning");
    if (message["content"].is_string()) out.push_back("message");
    for (const Json& call : message.value("tool_calls", Json::array()))
        out.push_back("function_call:" + call["function"]["name"].get<std::string>() + ":" +
                      call["function"]["arguments"].get<std::string>());
    return out;
}

// A stream collected into one `chat.completion` says what the converter says
// of it: the same text and calls when it ends well, an error when it does not.
void expect_collected_like_converted(const std::string& bytes, const Outcome& converted, const char* what) {
    Result<Json> collected = chat_completion_from_events(bytes);
    if (converted.event == "response.failed") {
        EXPECT_FALSE(collected) << what;
        return;
    }
    ASSERT_TRUE(collected) << what << ": " << collected.error().message();
    std::vector<std::string> want = items_without_status(converted.items);
    // A message item the converter opened for a call's text alone holds none.
    EXPECT_EQ(items_of_completion(*collected), want) << what;
    const Json& message = (*collected)["choices"][0]["message"];
    EXPECT_EQ(message["content"].is_string() ? message["content"].get<std::string>() : "", converted.text) << what;
    EXPECT_EQ((*collected)["object"], "chat.completion") << what;
    const std::string finish = (*collected)["choices"][0]["finish_reason"];
    EXPECT_EQ(finish == "length" || finish == "content_filter", converted.event == "response.incomplete") << what;
}

}  // namespace

// Whole upstream byte streams in the shapes relays really send, each also fed
// split at every byte boundary, and collected into one Chat completion.
TEST(ChatStream, RelayShapesTable) {
    struct Row {
        const char* what;
        std::string bytes;
        Outcome want;
    } rows[] = {
        {"one JSON chat.completion instead of a stream",
         R"({"id":"c9","object":"chat.completion","model":"up","choices":[{"index":0,"message":{"role":"assistant","content":"whole answer","tool_calls":[{"id":"call_a","type":"function","function":{"name":"exec_command","arguments":"{\"cmd\":\"ls\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})",
         {"response.completed", "completed",
          {"message:completed", "function_call:completed:exec_command:{\"cmd\":\"ls\"}"}, "whole answer", ""}},
        {"calls without index or id, each whole in its own chunk",
         chunk(R"({"choices":[{"delta":{"tool_calls":[{"type":"function","function":{"name":"exec_command","arguments":"{\"cmd\":\"pwd\"}"}}]}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"type":"function","function":{"name":"exec_command","arguments":"{\"cmd\":\"ls\"}"}}]}}]})") +
             chunk(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") + "data: [DONE]\n\n",
         {"response.completed", "completed",
          {"function_call:completed:exec_command:{\"cmd\":\"pwd\"}", "function_call:completed:exec_command:{\"cmd\":\"ls\"}"},
          "", ""}},
        {"an error next to an empty choices list",
         chunk(R"({"choices":[{"delta":{"content":"par"}}]})") +
             chunk(R"({"choices":[],"error":{"message":"quota exceeded","code":"insufficient_quota"}})"),
         {"response.failed", "failed", {"message:incomplete"}, "par", "insufficient_quota"}},
        {"cut off mid-answer: what was streamed stays, incomplete",
         chunk(R"({"choices":[{"delta":{"content":"half"}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"exec_command","arguments":"{\"cm"}}]}}]})"),
         {"response.failed", "failed", {"message:completed", "function_call:incomplete:exec_command:{\"cm"}, "half",
          "stream_interrupted"}},
        {"token limit", chunk(R"({"choices":[{"delta":{"content":"long"},"finish_reason":"length"}]})") + "data: [DONE]\n\n",
         {"response.incomplete", "incomplete", {"message:completed"}, "long", ""}},
        {"content filter", chunk(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"content_filter"}]})"),
         {"response.incomplete", "incomplete", {"message:completed"}, "x", ""}},
        // A call displaced from its index is kept apart from the relay's own
        // numbers, whatever numbers the relay uses.
        {"a relay index as large as any, then two calls on index 0",
         chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":1000000,"id":"a","function":{"name":"exec_command","arguments":"{\"cmd\":\"a\"}"}}]}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x","function":{"name":"exec_command","arguments":"{\"cmd\":\"x\"}"}}]}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"y","function":{"name":"exec_command","arguments":"{\"cmd\":\"y\"}"}}]}}]})") +
             chunk(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"),
         {"response.completed", "completed",
          {"function_call:completed:exec_command:{\"cmd\":\"a\"}", "function_call:completed:exec_command:{\"cmd\":\"x\"}",
           "function_call:completed:exec_command:{\"cmd\":\"y\"}"},
          "", ""}},
        {"two calls on index 0, then a call on a large index",
         chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x","function":{"name":"exec_command","arguments":"{\"cmd\":\"x\"}"}}]}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"y","function":{"name":"exec_command","arguments":"{\"cmd\":\"y\"}"}}]}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":1000000,"function":{"name":"exec_command","arguments":"{\"cmd\":\"z\"}"}}]}}]})") +
             chunk(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"),
         {"response.completed", "completed",
          {"function_call:completed:exec_command:{\"cmd\":\"x\"}", "function_call:completed:exec_command:{\"cmd\":\"y\"}",
           "function_call:completed:exec_command:{\"cmd\":\"z\"}"},
          "", ""}},
        // What the clients read, the conversion reads.
        {"call arguments sent as a JSON object",
         chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"k","function":{"name":"exec_command","arguments":{ "cmd" : "ls" }}}]}}]})") +
             chunk(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") + "data: [DONE]\n\n",
         {"response.completed", "completed", {"function_call:completed:exec_command:{\"cmd\":\"ls\"}"}, "", ""}},
        {"legacy function_call with object arguments",
         chunk(R"({"choices":[{"delta":{"function_call":{"name":"exec_command","arguments":{"cmd":"pwd"}}}}]})") +
             chunk(R"({"choices":[{"delta":{},"finish_reason":"function_call"}]})"),
         {"response.completed", "completed", {"function_call:completed:exec_command:{\"cmd\":\"pwd\"}"}, "", ""}},
        {"a byte-order mark before the first line",
         "\xEF\xBB\xBF" + chunk(R"({"choices":[{"delta":{"content":"marked"},"finish_reason":"stop"}]})") + "data: [DONE]\n\n",
         {"response.completed", "completed", {"message:completed"}, "marked", ""}},
        {"a byte-order mark before a JSON answer",
         "\xEF\xBB\xBF" R"({"choices":[{"index":0,"message":{"role":"assistant","content":"whole"},"finish_reason":"stop"}]})",
         {"response.completed", "completed", {"message:completed"}, "whole", ""}},
        {"a character split between two deltas, joined",
         chunk(R"({"choices":[{"delta":{"content":"Result \ud83d"}}]})") +
             chunk(R"({"choices":[{"delta":{"content":"\udc4b FIDELITY_ONE seen"},"finish_reason":"stop"}]})"),
         {"response.completed", "completed", {"message:completed"}, "Result \U0001F44B FIDELITY_ONE seen", ""}},
        {"a character split between two deltas behind escaped member names, joined",
         chunk(R"({"ch\u006fices":[{"d\u0065lta":{"content":"Result \ud83d"}}]})") +
             chunk(R"({"choices":[{"delta":{"c\u006fntent":"\udc4b seen"},"finish_reason":"stop"}]})"),
         {"response.completed", "completed", {"message:completed"}, "Result \U0001F44B seen", ""}},
        {"halves without partners, replaced",
         chunk(R"({"choices":[{"delta":{"content":"a\ud83d"}}]})") + chunk(R"({"choices":[{"delta":{"content":"b\udc4bc"}}]})") +
             chunk(R"({"choices":[{"delta":{"content":"d\ud83d"},"finish_reason":"stop"}]})"),
         {"response.completed", "completed", {"message:completed"}, "a\uFFFDb\uFFFDcd\uFFFD", ""}},
        {"a chunk that is not JSON fails the answer",
         chunk(R"({"choices":[{"delta":{"content":"par"}}]})") + "data: {\"choices\":[{\"delta\":{\"content\":\"t\"\n\n" +
             chunk(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") + "data: [DONE]\n\n",
         {"response.failed", "failed", {"message:incomplete"}, "par", "invalid_chunk"}},
        {"a call's name repeated in every chunk, one name",
         chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"exec_command","arguments":"{\"cmd\""}}]}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"exec_command","arguments":":\"ls\"}"}}]}}]})") +
             chunk(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"),
         {"response.completed", "completed", {"function_call:completed:exec_command:{\"cmd\":\"ls\"}"}, "", ""}},
        {"a character split between two chunks of a call's arguments, joined",
         chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"exec_command","arguments":"{\"s\":\"\ud83d"}}]}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\udc4b\"}"}}]}}]})") +
             chunk(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"),
         {"response.completed", "completed", {"function_call:completed:exec_command:{\"s\":\"\U0001F44B\"}"}, "", ""}},
        {"content as an array of parts, reasoning, lines ended by CR alone",
         "data: " R"({"choices":[{"delta":{"reasoning":"think"}}]})" "\r\r" "data: " R"({"choices":[{"delta":{"content":[{"type":"text","text":"arr"}]},"finish_reason":"stop"}]})" "\r\r" "data: [DONE]\r\r",
         {"response.completed", "completed", {"reasoning:-", "message:completed"}, "arr", ""}},
        {"streamed calls that repeat their id keep one call",
         chunk(R"({"choices":[{"delta":{"tool_calls":[{"id":"c7","function":{"name":"exec_command","arguments":"{\"cmd\""}}]}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"id":"c7","function":{"arguments":":\"ls\"}"}}]}}]})") +
             chunk(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"),
         {"response.completed", "completed", {"function_call:completed:exec_command:{\"cmd\":\"ls\"}"}, "", ""}},
    };
    for (const Row& row : rows) {
        Outcome got = outcome_of(convert_in_parts({row.bytes}));
        EXPECT_EQ(got.event, row.want.event) << row.what;
        EXPECT_EQ(got.status, row.want.status) << row.what;
        EXPECT_EQ(got.items, row.want.items) << row.what;
        EXPECT_EQ(got.text, row.want.text) << row.what;
        EXPECT_EQ(got.error_code, row.want.error_code) << row.what;
        expect_collected_like_converted(row.bytes, got, row.what);
        for (std::size_t cut = 1; cut < row.bytes.size(); ++cut) {
            std::string_view b = row.bytes;
            Outcome split = outcome_of(convert_in_parts({b.substr(0, cut), b.substr(cut)}));
            // The answer is the same however the bytes arrive.
            ASSERT_EQ(std::tie(split.event, split.status, split.items, split.text, split.error_code),
                      std::tie(got.event, got.status, got.items, got.text, got.error_code))
                << row.what << " split at " << cut;
        }
    }
}

}  // namespace vv::proxy
