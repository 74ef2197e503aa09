// The line rules a configuration text is kept in when it is written again:
// the head comment, a key line's trailing comment, the text's own line ends.
#include "toml/config_text.h"

#include <gtest/gtest.h>

namespace vv::toml {
namespace {

TEST(ConfigText, TrailingCommentOfAKeyLine) {
    struct {
        const char* line;
        const char* comment;
    } cases[] = {
        {"model = \"m\"  # mine", "  # mine"},
        {"model = \"m\"# tight", "# tight"},
        {"model = \"m\"  # mine\r", "  # mine"},
        {"url = \"http://h/#frag\"", ""},          // inside a basic string
        {"path = 'C:\\x#y' # p", " # p"},            // after a literal string
        {"\"a#b\" = 1 # k", " # k"},                 // a quoted key
        {"list = [ # open", ""},                     // the value goes on past the line
        {"text = \"\"\"start # inside", ""},
        {"# a comment line", ""},
        {"[table] # header", ""},
        {"model = \"m\"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(line_trailing_comment(c.line), c.comment) << c.line;
}

TEST(ConfigText, HeadCommentAndLineEnds) {
    EXPECT_EQ(leading_comment_block("# a\n\n  # b\nmodel = 1\n# later\n"), "# a\n\n  # b\n");
    EXPECT_EQ(leading_comment_block("\n\nmodel = 1\n"), "");
    EXPECT_EQ(leading_comment_block("model = 1 # not a head\n"), "");
    EXPECT_EQ(leading_comment_block("# only\r\n"), "# only\r\n");

    EXPECT_EQ(line_end_of("a = 1\r\nb = 2\n"), "\r\n");
    EXPECT_EQ(line_end_of("a = 1\nb = 2\r\n"), "\n");
    EXPECT_EQ(line_end_of("a = 1"), "\n");
    EXPECT_EQ(with_line_ends("a\nb\r\nc", "\r\n"), "a\r\nb\r\nc");
    EXPECT_EQ(with_line_ends("a\r\n\r\nb\n", "\n"), "a\n\nb\n");
    EXPECT_EQ(with_line_ends("", "\r\n"), "");
}

}  // namespace
}  // namespace vv::toml
