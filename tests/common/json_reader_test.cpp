#include "common/json_reader.h"

#include <gtest/gtest.h>

using namespace vv;
using vv::Json;

namespace {

Json P(std::string_view text) { return *json::parse(text); }

template <class T>
std::string read_error(std::string_view text) {
    T out{};
    auto st = json::read_value(P(text), out);
    return st ? std::string("ok") : st.error().message();
}

// A small record: name (required), port (u16, required), tags (list, default
// empty), note (optional text).
struct Sample {
    std::string name;
    std::uint16_t port = 0;
    std::vector<std::string> tags;
    std::optional<std::string> note;
};

constexpr json::Field kSampleFields[] = {{"name", true}, {"port", true}, {"tags"}, {"note"}};

Result<Sample> read_sample(const Json& v, json::RecordOptions options = {}) {
    Sample s;
    auto st = json::read_record(
        v, "Sample", kSampleFields,
        [&](std::size_t i, const Json& x) -> Status {
            switch (i) {
                case 0: return json::read_value(x, s.name);
                case 1: return json::read_value(x, s.port);
                case 2: return json::read_value(x, s.tags);
                default: return json::read_value(x, s.note);
            }
        },
        options);
    if (!st) return std::unexpected(st.error());
    return s;
}

std::string sample_error(std::string_view text, bool keep_duplicates = false, bool deny_unknown = false) {
    Json v = keep_duplicates ? *json::parse_keeping_duplicates(text) : P(text);
    auto r = read_sample(v, {.deny_unknown = deny_unknown});
    return r ? std::string("ok") : r.error().message();
}

}  // namespace

TEST(JsonReader, DescribesFoundValues) {
    struct Case {
        const char* json;
        const char* text;
    } cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"5", "integer `5`"},
        {"-7", "integer `-7`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"1.5", "floating point `1.5`"},
        {"5.0", "floating point `5.0`"},
        {"1e3", "floating point `1000.0`"},
        {"18446744073709551616", "floating point `1.8446744073709552e+19`"},
        {R"("a\"b\\c\nd")", R"(string "a\"b\\c\nd")"},
        {R"("中")", "string \"中\""},
        {R"("\u0001")", R"(string "\u{1}")"},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::describe(P(c.json)), c.text) << c.json;
}

TEST(JsonReader, PrimitiveKinds) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {read_error<bool>("true"), "ok"},
        {read_error<bool>("0"), "invalid type: integer `0`, expected a boolean"},
        {read_error<bool>("\"true\""), "invalid type: string \"true\", expected a boolean"},
        {read_error<bool>("null"), "invalid type: null, expected a boolean"},
        {read_error<std::string>("\"\""), "ok"},
        {read_error<std::string>("null"), "invalid type: null, expected a string"},
        {read_error<std::string>("[]"), "invalid type: sequence, expected a string"},
        {read_error<std::filesystem::path>("1"), "invalid type: integer `1`, expected path string"},
        {read_error<std::uint64_t>("18446744073709551615"), "ok"},
        {read_error<std::uint64_t>("0"), "ok"},
        {read_error<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64"},
        {read_error<std::uint64_t>("1.5"), "invalid type: floating point `1.5`, expected u64"},
        {read_error<std::uint64_t>("1e3"), "invalid type: floating point `1000.0`, expected u64"},
        {read_error<std::uint64_t>("18446744073709551616"),
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {read_error<std::uint32_t>("4294967295"), "ok"},
        {read_error<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {read_error<std::uint32_t>("2.5"), "invalid type: floating point `2.5`, expected u32"},
        {read_error<std::uint32_t>("\"3\""), "invalid type: string \"3\", expected u32"},
        {read_error<std::uint16_t>("65535"), "ok"},
        {read_error<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16"},
        {read_error<std::uint16_t>("5.0"), "invalid type: floating point `5.0`, expected u16"},
        {read_error<std::int64_t>("-9223372036854775808"), "ok"},
        {read_error<std::int64_t>("9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {read_error<std::int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
        {read_error<double>("3"), "ok"},
        {read_error<double>("\"3\""), "invalid type: string \"3\", expected f64"},
        {read_error<std::optional<std::uint64_t>>("null"), "ok"},
        {read_error<std::optional<std::uint64_t>>("-1"), "invalid value: integer `-1`, expected u64"},
        {read_error<std::vector<std::string>>("[\"a\", \"b\"]"), "ok"},
        {read_error<std::vector<std::string>>("{}"), "invalid type: map, expected a sequence"},
        {read_error<std::vector<std::string>>("[\"a\", 1]"), "invalid type: integer `1`, expected a string"},
        {read_error<std::map<std::string, std::string>>("[]"), "invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    std::optional<std::uint64_t> none = 3;
    ASSERT_TRUE(json::read_value(P("null"), none));
    EXPECT_FALSE(none);
    std::uint64_t big = 0;
    ASSERT_TRUE(json::read_value(P("18446744073709551615"), big));
    EXPECT_EQ(big, 18446744073709551615ull);
}

TEST(JsonReader, RecordObjectForm) {
    struct Case {
        const char* json;
        const char* want;
    } cases[] = {
        {R"({"name": "a", "port": 1})", "ok"},
        {R"({"port": 1, "name": "a", "x": [1, {"y": null}]})", "ok"},  // unknown member skipped unchecked
        {R"({})", "missing field `name`"},                              // required fields in field order
        {R"({"port": 1})", "missing field `name`"},
        {R"({"name": "a"})", "missing field `port`"},
        {R"({"name": null, "port": 1})", "invalid type: null, expected a string"},
        {R"({"name": "a", "port": -1})", "invalid value: integer `-1`, expected u16"},
        {R"({"name": "a", "port": 1, "tags": "x"})", "invalid type: string \"x\", expected a sequence"},
        {R"({"name": "a", "port": 1, "note": null})", "ok"},
        // The first failure met wins, before any missing field.
        {R"({"port": "1"})", "invalid type: string \"1\", expected u16"},
        {R"({"Name": "a", "port": 1})", "missing field `name`"},  // names are case-sensitive
        {"null", "invalid type: null, expected struct Sample"},
        {"\"a\"", "invalid type: string \"a\", expected struct Sample"},
        {"3", "invalid type: integer `3`, expected struct Sample"},
    };
    for (const auto& c : cases) EXPECT_EQ(sample_error(c.json), c.want) << c.json;

    auto s = read_sample(P(R"({"name": "n", "port": 8080, "tags": ["t1", "t2"], "note": "x"})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "n");
    EXPECT_EQ(s->port, 8080);
    EXPECT_EQ(s->tags, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(s->note, "x");
}

TEST(JsonReader, RecordArrayForm) {
    struct Case {
        const char* json;
        const char* want;
    } cases[] = {
        {R"(["a", 1])", "ok"},
        {R"(["a", 1, ["t"], "n"])", "ok"},
        {R"([])", "invalid length 0, expected struct Sample with 4 elements"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements"},
        {R"(["a", 1, [], null, 5])", "invalid length 5, expected fewer elements in array"},
        // Element errors come before the length check.
        {R"(["a", "x", [], null, 5])", "invalid type: string \"x\", expected u16"},
        {R"([1, 1])", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(sample_error(c.json), c.want) << c.json;
    auto s = read_sample(P(R"(["a", 7, ["t"]])"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->port, 7);
    EXPECT_EQ(s->tags, std::vector<std::string>{"t"});
    EXPECT_FALSE(s->note);
}

TEST(JsonReader, RepeatedMembers) {
    const char* text = R"({"name": "a", "port": 1, "name": "b"})";
    // An ordinary parse keeps the last value at the first position.
    EXPECT_EQ(sample_error(text), "ok");
    EXPECT_EQ(read_sample(P(text))->name, "b");
    EXPECT_EQ(P(text).dump(), R"({"name":"b","port":1})");
    // Read straight from text, a repeated field fails the record ...
    EXPECT_EQ(sample_error(text, true), "duplicate field `name`");
    // ... even nested, and before a later type error.
    EXPECT_EQ(sample_error(R"({"port": 1, "port": "x"})", true), "duplicate field `port`");
    // A repeated unknown member is not a field and is skipped.
    EXPECT_EQ(sample_error(R"({"name": "a", "port": 1, "z": 1, "z": 2})", true), "ok");
    // In a map the later entry wins.
    auto dup = json::parse_keeping_duplicates(R"({"m": {"k": "1", "j": "2", "k": "3"}})");
    ASSERT_TRUE(dup);
    std::map<std::string, std::string> m;
    ASSERT_TRUE(json::read_value((*dup)["m"], m));
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"j", "2"}, {"k", "3"}}));
    EXPECT_EQ((*dup)["m"].size(), 3u);
    // Deep nesting and arrays survive the duplicate-keeping parse.
    auto deep = json::parse_keeping_duplicates(R"([{"a": [1, {"b": [true, null, "x"]}]}, 2.5, -3])");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->dump(), R"([{"a":[1,{"b":[true,null,"x"]}]},2.5,-3])");
}

TEST(JsonReader, DenyUnknown) {
    EXPECT_EQ(sample_error(R"({"name": "a", "port": 1, "x": 1})", false, true),
              "unknown field `x`, expected one of `name`, `port`, `tags`, `note`");
    EXPECT_EQ(sample_error(R"({"name": "a", "port": 1})", false, true), "ok");
    constexpr std::string_view two[] = {"a", "b"};
    constexpr std::string_view one[] = {"a"};
    EXPECT_EQ(json::unknown_field("x", two).message(), "unknown field `x`, expected `a` or `b`");
    EXPECT_EQ(json::unknown_field("x", one).message(), "unknown field `x`, expected `a`");
    EXPECT_EQ(json::unknown_field("x", {}).message(), "unknown field `x`, there are no fields");
}

TEST(JsonReader, Variants) {
    constexpr std::string_view four[] = {"addToFocusedWorkspace", "reuseWindow", "newWindow", "default"};
    constexpr std::string_view two[] = {"patch", "relay"};
    struct Case {
        const char* json;
        std::span<const std::string_view> names;
        const char* want;
    } cases[] = {
        {R"("newWindow")", four, "2"},
        {R"({"newWindow": null})", four, "2"},
        {R"("NewWindow")", four,
         "unknown variant `NewWindow`, expected one of `addToFocusedWorkspace`, `reuseWindow`, `newWindow`, "
         "`default`"},
        {R"("relay ")", two, "unknown variant `relay `, expected `patch` or `relay`"},
        {R"({"relay": true})", two, "invalid type: boolean `true`, expected unit variant"},
        {R"({"x": null})", two, "unknown variant `x`, expected `patch` or `relay`"},
        {R"({})", two, "invalid value: map, expected map with a single key"},
        {R"({"patch": null, "relay": null})", two, "invalid value: map, expected map with a single key"},
        {"1", two, "invalid type: integer `1`, expected string or map"},
        {"null", two, "invalid type: null, expected string or map"},
        {"[\"relay\"]", two, "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        auto r = json::read_variant(P(c.json), c.names);
        EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.want) << c.json;
    }
    EXPECT_EQ(json::read_variant_text(P(R"({"relay": null})"), two).error().message(),
              "invalid type: map, expected variant identifier");
}

TEST(JsonReader, ParseFailures) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"  {\"a\": 1}\n\t", true},
        {"", false},
        {"{\"a\": 1} x", false},
        {"{\"a\": 1}{}", false},
        {"\xEF\xBB\xBF{}", false},       // a byte-order mark is not JSON
        {"\"\xff\"", false},             // invalid UTF-8 inside a string
        {"{\"a\": 1, }", false},
        {"// c\n{}", false},             // no comments
        {"[1, 2", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::parse(c.text).has_value(), c.ok) << c.text;
        EXPECT_EQ(json::parse_keeping_duplicates(c.text).has_value(), c.ok) << c.text;
    }
    auto bad = json::parse("{\n  \"a\": tru\n}");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find(" at line "), std::string::npos) << bad.error().message();
    auto bom = json::parse("\xEF\xBB\xBF{}");
    EXPECT_EQ(bom.error().message(), "expected value at line 1 column 1");
}

TEST(JsonReader, Writers) {
    Json v = Json::object();
    v["b"] = 1;
    v["a"] = Json::array();
    v["c"] = Json::object();
    v["d"] = "中\n";
    v["e"] = Json::array({true, nullptr});
    EXPECT_EQ(*json::to_pretty(v),
              "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {},\n  \"d\": \"中\\n\",\n  \"e\": [\n    true,\n    null\n  ]\n}");
    EXPECT_EQ(*json::to_compact(v), R"({"b":1,"a":[],"c":{},"d":"中\n","e":[true,null]})");
    Json bad = std::string("\xff");
    EXPECT_FALSE(json::to_pretty(bad));
    EXPECT_FALSE(json::to_compact(bad));
}

namespace vv::json {
namespace {

std::string nested(std::size_t depth, std::string_view inner = "1") {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += inner;
    for (std::size_t i = depth; i-- > 0;) s += i % 2 ? "}" : "]";
    return s;
}

// Deep values are refused before anything is built, by both parses; brackets
// inside strings are text.
TEST(JsonReader, NestingBeyondTheLimitIsRefused) {
    EXPECT_TRUE(parse(nested(kMaxNestingDepth)));
    EXPECT_TRUE(parse_keeping_duplicates(nested(kMaxNestingDepth)));
    for (std::size_t depth : {kMaxNestingDepth + 1, std::size_t(100000)}) {
        auto r = parse(nested(depth));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "nesting deeper than 512 levels at line 1 column " +
                                           std::to_string(nested(kMaxNestingDepth).find("1") + 1));
        EXPECT_FALSE(parse_keeping_duplicates(nested(depth)));
    }
    const std::string brackets_in_text = "[\"" + std::string(2000, '[') + "\\\"[[\", {\"a\":\"{{{\"}]";
    EXPECT_FALSE(nesting_exceeds(brackets_in_text, 2));
    EXPECT_EQ(nesting_exceeds("[[[]]]", 2), std::optional<std::size_t>(2));
    EXPECT_FALSE(nesting_exceeds("[[]][[]]", 2));
    EXPECT_FALSE(nesting_exceeds("]]]][[", 2));  // stray closers never lower the count below zero
}

// The lenient parses read outside text (a relay's events): a value too deep to
// walk, copy or dump safely counts as not JSON there too, which the text
// "null" is not.
TEST(JsonReader, LenientParsesRefuseDeepValues) {
    EXPECT_EQ(parse_or_null(nested(kMaxNestingDepth)), *parse(nested(kMaxNestingDepth)));
    EXPECT_FALSE(parse_or_discarded(nested(kMaxNestingDepth)).is_discarded());
    for (std::size_t depth : {kMaxNestingDepth + 1, std::size_t(1) << 20}) {
        const std::string deep = "{\"error\":" + nested(depth) + "}";
        EXPECT_TRUE(parse_or_discarded(deep).is_discarded()) << depth;
        EXPECT_TRUE(parse_or_null(deep).is_null()) << depth;
    }
    EXPECT_TRUE(parse_or_discarded("null").is_null());
    EXPECT_TRUE(parse_or_discarded("nul").is_discarded());
}

}  // namespace
}  // namespace vv::json
