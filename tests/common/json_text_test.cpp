// The text scanner accepts exactly what the JSON reader accepts, and reads
// members, elements and strings where they are written; the string writer
// writes what json::to_compact writes.
#include "common/json_text.h"

#include <functional>

#include <gtest/gtest.h>

#include "common/json_reader.h"

namespace vv::json {
namespace {

// The whole text read as one value, checked to its end.
bool scans(std::string_view text, ScanOptions options = {}) {
    TextScanner s(text, options);
    return s.skip().has_value() && s.finish();
}

TEST(JsonText, AcceptsWhatTheReaderAccepts) {
    const std::string texts[] = {
        // values of every kind, white space around them
        "{}", "[]", " \t\r\n{ } \n", "0", "-0", "\"\"", "true", "false", "null", R"("s")", " 1 ",
        R"({"a":-0.5e+10,"b":0,"c":1E3,"d":-12,"e":1e-400,"f":0e99999,"g":123456789012345678901234567890})",
        R"({"s":"\" \\ \/ \b \f \n \r \t \u00e9 \u0000 \ud83d\udc4b"})", R"({"a":[],"b":[[],{}],"c":[1,"x",null,true,false]})",
        R"({"a":1,"a":2})", "{\"k\\u0041\":\"\xE4\xBD\xA0\x7F\"}", "\"\xF0\x9F\x91\x8B\xF4\x8F\xBF\xBF\xEE\x80\x80\"",
        // numbers at a double's end: the reader refuses what it would read as infinite
        "1e308", "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "-1e309", "1e400",
        R"({"a":1e400})", "[-1e400]", "0.0001e312", "0.00001e312", "10e307", "100e307", "0.0e400",
        "1" + std::string(308, '0'), "1" + std::string(309, '0'), "1" + std::string(400, '0') + "e-100",
        "0." + std::string(400, '0') + "1e700", "1e0000000000000000000000000308", "1e-99999999999999999999",
        // refused
        "", " ", R"({"a":1}x)", R"({"a":1} {})", "1 2", R"({"a":1,})", R"({,"a":1})", R"({"a" 1})", R"({a:1})",
        R"({'a':1})", R"({"a":01})", R"({"a":1.})", R"({"a":.5})", R"({"a":1e})", R"({"a":-})", R"({"a":+1})",
        R"({"a":tru})", R"({"a":True})", R"({"a":"x)", "{\"a\":\"\t\"}", R"({"a":"\x"})", R"({"a":"\u12"})",
        R"({"a":"\u12G4"})", R"({"a":"\ud83d"})", R"({"a":"\ud83d\u0041"})", R"({"a":"\udc4b"})", R"("\ud83d\")",
        R"({"a":[1 2]})", R"({"a":[1,]})", R"([,1])", R"({"a":{"b"}})", "\xEF\xBB\xBF{}", R"({"a":1)", "[", "]",
        "{\"a\":1]", "[1}", "\"\\", "-", "1e+", "nul", "\"\xC0\x80\"", "\"\xC3\x28\"", "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"", "\"\xE4\xBD\"", "\"\xFF\"", "\"\x80\"", "\xE4\xBD\xA0", "{\"a\":1}\x01",
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        EXPECT_EQ(scans(t), parse(t).has_value());
    }
}

// The string token `t` read as a value, as a key the caller reads, and as a
// key inside a skipped object: true when the text holds.
bool string_scans(std::string_view t) {
    const std::string t_str(t), object = "{" + t_str + ":1}";
    const bool value = scans(t_str);
    TextScanner s(object);
    s.enter_object();
    while (s.next_key()) s.skip();
    const bool key = s.finish();
    const bool skipped = scans("[" + object + "]");
    EXPECT_EQ(value, key) << t;
    EXPECT_EQ(value, skipped) << t;
    return value && key && skipped;
}

// A fault at every position of a long string, on both sides of the
// scanner's sixteen-byte steps, in a value and in a key.
TEST(JsonText, StringFaultsWhereverTheyStand) {
    const std::string faults[] = {"\x01", "\x1F", "\xFF", "\xC3", "\xED\xA0\x80", "\\x", "\\u1G", "\\ud83d"};
    const std::string fine[] = {"\x7F", "\xC3\xA9", "\\n", "\\u0041", "\\ud83d\\udc4b", "\xF0\x9F\x91\x8B", "/"};
    for (std::size_t at = 0; at < 40; ++at) {
        for (const std::string& f : faults) {
            const std::string t = "\"" + std::string(at, 'a') + f + std::string(40 - at, 'b') + "\"";
            EXPECT_FALSE(string_scans(t)) << at << " " << f;
        }
        for (const std::string& f : fine) {
            const std::string t = "\"" + std::string(at, 'a') + f + std::string(40 - at, 'b') + "\"";
            EXPECT_TRUE(string_scans(t)) << at << " " << f;
        }
        // The closing quote missing at every length, in a value and in a key.
        EXPECT_FALSE(scans("\"" + std::string(at, 'a'))) << at;
        EXPECT_FALSE(scans("{\"" + std::string(at, 'a'))) << at;
    }
}

// A key is handed back as written when it holds no escape (non-ASCII text
// too), and decoded when it does, wherever the escape stands in it.
TEST(JsonText, KeysReadAsWrittenOrDecoded) {
    struct Case {
        const char* token;
        const char* text;
        bool escaped;
    } cases[] = {
        {R"("")", "", false},
        {R"("content")", "content", false},
        {"\"\x7F/ ~\"", "\x7F/ ~", false},
        {"\"ab\xC3\xA9" "cd\"", "ab\xC3\xA9" "cd", false},
        {"\"\xE4\xBD\xA0\"", "\xE4\xBD\xA0", false},
        {R"("\u0063ontent")", "content", true},
        {R"("conten\u0074")", "content", true},
        {R"("a\"b\\c\/d")", "a\"b\\c/d", true},
        {"\"\xC3\xA9\\n\"", "\xC3\xA9\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        const std::string text = std::string("{ ") + c.token + " : \"v\" , \"next\":1}";
        TextScanner s(text);
        ASSERT_TRUE(s.enter_object());
        auto key = s.next_key();
        ASSERT_TRUE(key);
        EXPECT_EQ(key->text, c.text);
        EXPECT_EQ(key->escaped, c.escaped);
        EXPECT_EQ(key->token.of(text), c.token);
        if (!c.escaped) {
            EXPECT_EQ(key->text.data(), text.data() + key->token.begin + 1);  // a view, no copy
        }
        EXPECT_EQ(s.string().value_or(TextString{}).text, "v");
        auto next = s.next_key();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->text, "next");
        s.skip();
        EXPECT_FALSE(s.next_key());
        EXPECT_TRUE(s.finish());
    }
}

// The reader takes a NUL byte after the value for the end of the text and
// ignores what follows it; the scanner refuses a NUL wherever it stands.
TEST(JsonText, RefusesNulBytes) {
    using namespace std::string_literals;
    for (const std::string& t : {"{}\0"s, "{} \0 garbage"s, "[1,\0]"s, "\"a\0\""s, "\0{}"s}) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(scans(t));
    }
}

TEST(JsonText, NestingLimitAsTheReader) {
    auto nested = [](std::size_t levels) {
        std::string open, close;
        for (std::size_t i = 0; i < levels; ++i) {
            open += i % 2 ? "[" : "{\"k\":";
            close.insert(0, i % 2 ? "]" : "}");
        }
        return open + "1" + close;
    };
    for (std::size_t levels : {kMaxNestingDepth - 1, kMaxNestingDepth, kMaxNestingDepth + 1}) {
        SCOPED_TRACE(levels);
        const std::string t = nested(levels);
        EXPECT_EQ(scans(t), parse(t).has_value());
        EXPECT_EQ(scans(t), levels <= kMaxNestingDepth);
    }
    EXPECT_TRUE(scans(nested(3), {.limit = 3}));
    EXPECT_FALSE(scans(nested(4), {.limit = 3}));
    EXPECT_TRUE(scans("1", {.limit = 0}));
    EXPECT_FALSE(scans("[]", {.limit = 0}));
    // Levels the caller entered count as well.
    const std::string four = nested(4);
    TextScanner s(four, {.limit = 3});
    EXPECT_TRUE(s.enter_object());
    EXPECT_TRUE(s.next_key());
    EXPECT_TRUE(s.enter_array());
    EXPECT_FALSE(s.skip());
}

// A walk as the forwarding reads a body: members read as they come, the
// conversation entered only as far as the items' types, the rest skipped.
TEST(JsonText, WalksMembersElementsAndStrings) {
    const std::string text =
        R"( {"model" : "m\u00e9", "stream":true, "input":[{"id":1,"type":"message"},7,{"type":"a\"b"}] ,)"
        R"("k\"q":{"a":[1]}, "e":[] } )";
    TextScanner s(text);
    ASSERT_EQ(s.peek(), TextKind::Object);
    ASSERT_TRUE(s.enter_object());
    std::vector<std::string> keys, types;
    std::vector<std::string> spans;
    while (auto key = s.next_key()) {
        keys.emplace_back(key->text);
        if (key->text == "model") {
            auto model = s.string();
            ASSERT_TRUE(model);
            EXPECT_TRUE(model->escaped);
            EXPECT_EQ(model->text, "m\xC3\xA9");
            EXPECT_EQ(model->token.of(text), R"("m\u00e9")");
        } else if (key->text == "input") {
            ASSERT_TRUE(s.enter_array());
            while (s.next_element()) {
                if (s.peek() != TextKind::Object) {
                    spans.emplace_back(s.skip().value_or(TextSpan{}).of(text));
                    continue;
                }
                ASSERT_TRUE(s.enter_object());
                while (auto k = s.next_key()) {
                    if (k->text == "type") types.emplace_back(s.string().value_or(TextString{}).text);
                    else spans.emplace_back(s.skip().value_or(TextSpan{}).of(text));
                }
            }
        } else {
            spans.emplace_back(s.skip().value_or(TextSpan{}).of(text));
        }
    }
    EXPECT_TRUE(s.finish());
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "stream", "input", "k\"q", "e"}));
    EXPECT_EQ(types, (std::vector<std::string>{"message", "a\"b"}));
    EXPECT_EQ(spans, (std::vector<std::string>{"true", "1", "7", R"({"a":[1]})", "[]"}));

    // A decoded key stays readable while its decoded value is read.
    TextScanner both(R"({"\u0061":"\n"})");
    ASSERT_TRUE(both.enter_object());
    auto key = both.next_key();
    auto value = both.string();
    ASSERT_TRUE(key && value);
    EXPECT_EQ(key->text, "a");
    EXPECT_EQ(value->text, "\n");
    EXPECT_FALSE(both.next_key());
    EXPECT_TRUE(both.finish());
}

// Telling whether a value is a given string reads the value whole, whatever
// its kind, and decodes a string before comparing it.
TEST(JsonText, StringIsReadsTheValueWhole) {
    TextScanner s(R"(["text","t\u0065xt","tex","texts",1,["text"],{"text":"text"},null,"text"])");
    ASSERT_TRUE(s.enter_array());
    std::vector<bool> is_text;
    while (s.next_element()) is_text.push_back(s.string_is("text"));
    EXPECT_EQ(is_text, (std::vector<bool>{true, true, false, false, false, false, false, false, true}));
    EXPECT_TRUE(s.finish());
    // A fault inside the value is one of the scan.
    TextScanner bad(R"({"a":"te\xt"})");
    ASSERT_TRUE(bad.enter_object() && bad.next_key());
    EXPECT_FALSE(bad.string_is("text"));
    EXPECT_FALSE(bad.ok());
}

// A fault met while walking ends the walk, and every later call says so.
TEST(JsonText, FaultsAreStickyAndMisuseFails) {
    struct Case {
        const char* name;
        const char* text;
        std::function<void(TextScanner&)> walk;
    } cases[] = {
        {"key asked in an array", "[1]", [](TextScanner& s) { s.enter_array(), s.next_key(); }},
        {"element asked in an object", R"({"a":1})", [](TextScanner& s) { s.enter_object(), s.next_element(); }},
        {"object entered at an array", "[1]", [](TextScanner& s) { s.enter_object(); }},
        {"string read at a number", "1", [](TextScanner& s) { s.string(); }},
        {"two top-level values", "1 2", [](TextScanner& s) { s.skip(), s.skip(); }},
        {"nothing read", " ", [](TextScanner&) {}},
        {"a level left open", R"({"a":1})", [](TextScanner& s) { s.enter_object(), s.next_key(), s.skip(); }},
        {"a fault inside a skipped value", R"({"a":[1,{"b":x}],"c":2})",
         [](TextScanner& s) {
             s.enter_object();
             while (s.next_key()) s.skip();
         }},
    };
    for (const auto& c : cases) {
        TextScanner s(c.text);
        c.walk(s);
        EXPECT_FALSE(s.finish()) << c.name;
        EXPECT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(s.peek(), TextKind::None) << c.name;
        EXPECT_FALSE(s.skip()) << c.name;
    }
    TextScanner s(R"({"a":[1,{"b":x}]})");
    s.enter_object();
    s.next_key();
    EXPECT_FALSE(s.skip());
    EXPECT_EQ(s.offset(), 13u);  // where the fault stands
}

// A scanner started over on another text reads it as a new one would,
// whatever state the last text left it in, with the new options.
TEST(JsonText, ResetStartsOverOnAnotherText) {
    struct Case {
        const char* name;
        const char* first;
        std::function<void(TextScanner&)> walk;
    } cases[] = {
        {"after a fault", "[x]", [](TextScanner& s) { s.skip(); }},
        {"with levels open", R"({"a":[{"b":1)",
         [](TextScanner& s) { s.enter_object(), s.next_key(), s.enter_array(), s.next_element(), s.enter_object(); }},
        {"after the end", R"("\u00e9")", [](TextScanner& s) { s.string(), s.finish(); }},
    };
    for (const auto& c : cases) {
        TextScanner s(c.first);
        c.walk(s);
        s.reset(R"({"k\u0065y":["v\u00e9"]})", {.limit = 2});
        EXPECT_TRUE(s.ok()) << c.name;
        EXPECT_EQ(s.offset(), 0u) << c.name;
        ASSERT_TRUE(s.enter_object()) << c.name;
        auto key = s.next_key();
        ASSERT_TRUE(key) << c.name;
        EXPECT_EQ(key->text, "key") << c.name;
        ASSERT_TRUE(s.enter_array()) << c.name;
        ASSERT_TRUE(s.next_element()) << c.name;
        auto str = s.string();
        ASSERT_TRUE(str) << c.name;
        EXPECT_EQ(str->text, "v\xC3\xA9") << c.name;
        EXPECT_FALSE(s.next_element()) << c.name;
        EXPECT_FALSE(s.next_key()) << c.name;
        EXPECT_TRUE(s.finish()) << c.name;
        s.reset("[[[1]]]", {.limit = 2});
        EXPECT_FALSE(s.skip()) << c.name;
        s.reset("[[1]]", {.limit = 2});
        EXPECT_TRUE(s.skip() && s.finish()) << c.name;
    }
}

TEST(JsonText, LoneSurrogateHalvesByOption) {
    struct Case {
        const char* token;
        std::optional<std::string> refused, replaced, kept;
    } cases[] = {
        {R"("\ud83d\udc4b")", "\xF0\x9F\x91\x8B", "\xF0\x9F\x91\x8B", "\xF0\x9F\x91\x8B"},
        {R"("a\ud83d")", std::nullopt, "a\xEF\xBF\xBD", "a\xED\xA0\xBD"},
        {R"("\udc4bz")", std::nullopt, "\xEF\xBF\xBDz", "\xED\xB1\x8Bz"},
        {R"("\ud83d\u0041")", std::nullopt, "\xEF\xBF\xBD" "A", "\xED\xA0\xBD" "A"},
        {R"("\ud83d\ud83d\udc4b")", std::nullopt, "\xEF\xBF\xBD\xF0\x9F\x91\x8B", "\xED\xA0\xBD\xF0\x9F\x91\x8B"},
        {R"("\ud83d\u12")", std::nullopt, std::nullopt, std::nullopt},
        {R"("plain")", "plain", "plain", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(string_text(c.token, LoneHalves::Refused), c.refused);
        EXPECT_EQ(string_text(c.token, LoneHalves::Replaced), c.replaced);
        EXPECT_EQ(string_text(c.token, LoneHalves::Kept), c.kept);
        if (c.kept && !c.refused) {
            TextScanner s(c.token, {.lone_halves = LoneHalves::Kept});
            auto str = s.string();
            ASSERT_TRUE(str);
            EXPECT_TRUE(str->halves);
        }
    }
    EXPECT_FALSE(string_text(R"("a" )"));
    EXPECT_FALSE(string_text(R"( "a")"));
    EXPECT_FALSE(string_text("1"));
}

TEST(JsonText, ObjectMembersWithDecodedKeysAndTheFirstRepeat) {
    struct Case {
        const char* text;
        std::vector<std::string> keys;
        std::optional<std::size_t> first_repeat;
        bool escaped;
    } cases[] = {
        {"{}", {}, std::nullopt, false},
        {R"({"a":1,"b":[2],"c":{"a":3}})", {"a", "b", "c"}, std::nullopt, false},
        {R"({"a":1,"b":2,"a":3,"b":4})", {"a", "b", "a", "b"}, 2, false},
        {R"({"a":1,"\u0061":2})", {"a", "a"}, 1, true},
        {R"({"\n":1,"\\n":2,"n":3})", {"\n", "\\n", "n"}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = object_members(c.text);
        ASSERT_TRUE(m);
        std::vector<std::string> keys;
        for (const auto& member : m->members) keys.emplace_back(member.key);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(m->first_repeat, c.first_repeat);
        EXPECT_EQ(m->escaped_keys, c.escaped);
    }
    const std::string text = R"({"x\u0079" : [1, "}"] ,"z":null})";
    auto m = object_members(text);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->members.size(), 2u);
    EXPECT_EQ(m->members[0].key_token.of(text), R"("x\u0079")");
    EXPECT_EQ(m->members[0].value.of(text), R"([1, "}"])");
    EXPECT_EQ(m->members[1].value.of(text), "null");
    for (const char* refused : {"[]", "1", R"({"a":1} x)", R"({"a":1e400})"}) EXPECT_FALSE(object_members(refused)) << refused;
}

// Many keys, each once or twice: the set tells them apart wherever they
// collide or the table grows.
TEST(JsonText, KeySetFindsEveryRepeat) {
    KeySet set;
    for (int i = 0; i < 5000; ++i) EXPECT_TRUE(set.insert("key" + std::to_string(i), false)) << i;
    for (int i = 0; i < 5000; i += 7) EXPECT_FALSE(set.insert("key" + std::to_string(i), false)) << i;
    EXPECT_TRUE(set.insert("", true));
    EXPECT_FALSE(set.insert("", true));
}

TEST(JsonText, StringWriterWritesWhatTheJsonWriterWrites) {
    std::vector<std::string> texts = {
        "", "plain", "\"", "\\", "/", "a\"b\\c", "\b\f\n\r\t", "\x7F", "\xC3\xA9 \xE4\xBD\xA0 \xF0\x9F\x91\x8B",
        "\xEF\xBF\xBD", std::string("nul\0in", 6), std::string(40, 'x') + "\n" + std::string(20, 'y') + "\x01",
    };
    for (int c = 0; c < 0x20; ++c) texts.push_back(std::string("ab") + static_cast<char>(c) + "cd");
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        std::string out = "[";
        ASSERT_TRUE(append_string(out, t));
        EXPECT_EQ(out, "[" + to_compact(Json(t)).value());
    }
    const std::string invalid[] = {"\xFF", "a\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                   std::string(30, 'a') + "\x80" + std::string(30, 'b')};
    for (const std::string& t : invalid) {
        SCOPED_TRACE(t);
        std::string out = "kept";
        EXPECT_FALSE(append_string(out, t));
        EXPECT_EQ(out, "kept");
        EXPECT_FALSE(to_compact(Json(t)));
    }
    std::string out;
    auto st = append_string(out, "ab\xFF");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid UTF-8 byte at index 2: 0xFF");
}

}  // namespace
}  // namespace vv::json
