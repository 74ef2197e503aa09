// The member scan accepts exactly the object texts the JSON reader accepts,
// and finds each top-level member where it is written.
#include "common/json_scan.h"

#include <gtest/gtest.h>

#include "common/json_reader.h"

namespace vv::json {
namespace {

TEST(JsonScan, AcceptsWhatTheReaderAcceptsAsAnObject) {
    const char* texts[] = {
        // accepted
        "{}", " \t\r\n{ } \n", R"({"a":1})", R"({"a":-0.5e+10,"b":0,"c":1E3,"d":-12})",
        R"({"s":"\" \\ \/ \b \f \n \r \t \u00e9 \ud83d\udc4b"})", R"({"a":[],"b":[[],{}],"c":[1,"x",null,true,false]})",
        R"({"a":1,"a":2})", "{\"k\\u0041\":\"\xE4\xBD\xA0\"}",
        // refused
        "", " ", "[]", R"("s")", "1", "null", R"({"a":1}x)", R"({"a":1} {})", R"({"a":1,})", R"({,"a":1})",
        R"({"a" 1})", R"({a:1})", R"({'a':1})", R"({"a":01})", R"({"a":1.})", R"({"a":.5})", R"({"a":1e})",
        R"({"a":-})", R"({"a":+1})", R"({"a":tru})", R"({"a":True})", R"({"a":"x)", "{\"a\":\"\t\"}",
        R"({"a":"\x"})", R"({"a":"\u12"})", R"({"a":"\u12G4"})", R"({"a":"\ud83d"})", R"({"a":"\ud83d\u0041"})",
        R"({"a":"\udc4b"})", R"({"a":[1 2]})", R"({"a":[1,]})", R"({"a":{"b"}})", "\xEF\xBB\xBF{}",
        R"({"a":1)",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        auto parsed = parse(t);
        const bool object = parsed && parsed->is_object();
        EXPECT_EQ(scan_object_members(t).has_value(), object);
    }
}

TEST(JsonScan, NestingLimitAsTheReaders) {
    auto nested = [](std::size_t levels) {
        return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(scan_object_members(nested(kMaxNestingDepth)));
    EXPECT_FALSE(scan_object_members(nested(kMaxNestingDepth + 1)));
    EXPECT_TRUE(scan_object_members(nested(3), 3));
    EXPECT_FALSE(scan_object_members(nested(4), 3));
}

TEST(JsonScan, MembersAsWritten) {
    const std::string text = R"( {"model" : "m1", "input":[{"type":"x"}],"k\"q":{"a":[1]} ,"model":null} )";
    auto members = scan_object_members(text);
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 4u);
    const std::pair<const char*, const char*> want[] = {
        {R"("model")", R"("m1")"}, {R"("input")", R"([{"type":"x"}])"}, {R"("k\"q")", R"({"a":[1]})"},
        {R"("model")", "null"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*members)[i].key, want[i].first);
        EXPECT_EQ((*members)[i].value, want[i].second);
    }
}

}  // namespace
}  // namespace vv::json
