#include <gtest/gtest.h>

#include "common/json.h"
#include "proxy/body_keys.h"

namespace vv::proxy {
namespace {

TEST(BodyKeys, EachKeyOnceAtItsFirstPlaceWithItsLastValue) {
    const struct {
        const char* text;
        const char* unique;
    } cases[] = {
        {R"({"model":"a","input":[1, 2],"model":"b"})", R"({"model":"b","input":[1, 2]})"},
        {R"({"a":1,"b":2,"a":{"x":[]},"c":3,"b":null})", R"({"a":{"x":[]},"b":null,"c":3})"},
        // Escaped keys are the same keys, written with the fewest escapes.
        {R"({"m\u006fdel":"a","model":"b","q\"k":1})", R"({"model":"b","q\"k":1})"},
        {R"( { } )", R"({})"},
        {R"({"only":"one"})", R"({"only":"one"})"},
    };
    for (const auto& c : cases) {
        auto unique = object_text_with_unique_keys(c.text);
        ASSERT_TRUE(unique) << c.text;
        EXPECT_EQ(*unique, c.unique) << c.text;
        // What the tree reads of the one is what it reads of the other.
        EXPECT_EQ(Json::parse(*unique).dump(), Json::parse(c.text).dump()) << c.text;
    }
    for (const char* none : {"[1]", R"({"a":1,})", "", R"({"a":1} x)"})
        EXPECT_FALSE(object_text_with_unique_keys(none)) << none;
}

}  // namespace
}  // namespace vv::proxy
