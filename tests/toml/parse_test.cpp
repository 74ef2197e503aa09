// Parsing and printing: what is accepted prints back byte for byte and reads
// as toml++ reads it; what TOML 1.0 refuses is refused with a position.

#include <gtest/gtest.h>

#include "toml/document.h"
#include "toml/oracle.h"

namespace vv::toml {
namespace {

using testing::agrees_with_tomlpp;
using testing::tpp_parse;

std::string to_crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
        out += c;
    }
    return out;
}

TEST(TomlParse, CorpusPrintsBackByteForByteAndAgreesWithTomlpp) {
    auto files = testing::corpus();
    ASSERT_GE(files.size(), 10u);
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        // Each file as written, in CRLF, without its final line ending, and behind a BOM.
        std::vector<std::string> variants = {text, to_crlf(text)};
        if (text.ends_with("\r\n"))
            variants.push_back(text.substr(0, text.size() - 2));
        else if (text.ends_with('\n'))
            variants.push_back(text.substr(0, text.size() - 1));
        if (!text.starts_with("\xEF\xBB\xBF")) variants.push_back("\xEF\xBB\xBF" + text);
        for (const auto& v : variants) {
            auto doc = Document::parse(v);
            ASSERT_TRUE(doc) << doc.error().message();
            EXPECT_EQ(doc->print(), v);
            EXPECT_TRUE(agrees_with_tomlpp(*doc));
            Document copy = *doc;
            EXPECT_EQ(copy.print(), v);
        }
    }
}

TEST(TomlParse, TableKindsAreKeptApart) {
    auto doc = Document::parse(R"(top = 1
dotted.x = 1
inline = { a.b = 1 }

[std]
[implicit.child]
[[arr]]
)");
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->kind({"top"}), Kind::Value);
    EXPECT_EQ(doc->kind({"dotted"}), Kind::DottedTable);
    EXPECT_EQ(doc->kind({"inline"}), Kind::InlineTable);
    EXPECT_EQ(doc->kind({"inline", "a"}), Kind::InlineTable);
    EXPECT_EQ(doc->kind({"std"}), Kind::Table);
    EXPECT_EQ(doc->kind({"implicit"}), Kind::ImplicitTable);
    EXPECT_EQ(doc->kind({"implicit", "child"}), Kind::Table);
    EXPECT_EQ(doc->kind({"arr"}), Kind::ArrayOfTables);
    EXPECT_EQ(doc->kind({"missing"}), std::nullopt);
    EXPECT_EQ(doc->keys({}), (std::vector<std::string>{"top", "dotted", "inline", "std", "implicit", "arr"}));
    EXPECT_EQ(doc->get({"inline", "a", "b"}), Value::integer(1));
}

TEST(TomlParse, ReadsValuesByPath) {
    auto doc = Document::parse(R"(model_provider = "  relay  "
[model_providers.relay]
experimental_bearer_token = "tok"
headers = { "X-A" = "1" }
n = 5
flag = false
)");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->get_string({"model_provider"}), "  relay  ");
    EXPECT_EQ(doc->get_string({"model_providers", "relay", "experimental_bearer_token"}), "tok");
    EXPECT_EQ(doc->get_string({"model_providers", "relay", "headers", "X-A"}), "1");
    EXPECT_EQ(doc->get({"model_providers", "relay", "n"}), Value::integer(5));
    EXPECT_EQ(doc->get_bool({"model_providers", "relay", "flag"}), false);
    EXPECT_EQ(doc->get_string({"model_providers", "relay", "n"}), std::nullopt);
    EXPECT_EQ(doc->get_string({"model_providers"}), std::nullopt);
    auto table = doc->get({"model_providers", "relay"});
    ASSERT_TRUE(table && table->as_table());
    EXPECT_EQ(table->as_table()->size(), 4u);
}

// Documents that TOML 1.0 accepts although they look odd; toml++ agrees.
TEST(TomlParse, AcceptsTheTableRulesOfToml10) {
    const char* cases[] = {
        "[a.b.c]\n[a]\nx = 1\n",                   // a super-table defined after its child
        "a.b = 1\n[a.c]\nx = 1\n",                 // a sub-table inside a dotted table
        "[a]\nb.c = 1\n[a.b.d]\n",                 // the same, below a header
        "[[a]]\n[a.b]\nx=1\n[[a]]\n[a.b]\nx=2\n",  // sub-tables of each array element
        "[[a.e.q]]\n[a]\ne.f = true\n",            // dotted keys define a table a header made implicitly
        "[a.b.c.d]\n[a]\nb.c.x = 1\n",             // the same two levels down
        "a = { b.c = 1, b.d = 2 }\n",              // dotted keys inside an inline table
        "\"\" = 1\n",                              // the empty key
        "a = [1,]\n",                              // a trailing comma in an array
        "t = 1979-05-27 07:32:00\n",               // a space between date and time
        "x = 1e-400\n",                            // underflow reads as zero
        "s = '''x'''''\n",                         // quotes just before the closing ones
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        auto doc = Document::parse(c);
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_EQ(doc->print(), c);
        EXPECT_TRUE(agrees_with_tomlpp(*doc));
    }
}

TEST(TomlParse, RefusesWhatToml10RefusesWithPosition) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"a = 1\na = 2\n", "line 2, column 1: key `a` is defined twice"},
        {"a = 1\n\"a\" = 2\n", "line 2, column 1: key `a` is defined twice"},
        {"[a]\n[a]\n", "line 2, column 2: table `a` is defined twice"},
        {"a.b = 1\n[a]\n", "line 2, column 2: `a` is already defined as a dotted-key table"},
        {"[a]\nb.c = 1\n[a.b]\n", "line 3, column 4: `a.b` is already defined as a dotted-key table"},
        {"[a.b.c]\n[a]\nb.c.t = 1\n", "line 3, column 3: cannot add keys to `a.b.c` with a dotted key"},
        {"[a.b.c]\n[a]\nb.x = 1\n[a.b]\n", "line 4, column 4: `a.b` is already defined as a dotted-key table"},
        {"a = [1]\n[[a]]\n", "line 2, column 3: `a` is already defined as a value and cannot be an array of tables"},
        {"[[a]]\n[a]\n", "line 2, column 2: `a` is already defined as an array of tables"},
        {"[a]\n[[a]]\n", "cannot be an array of tables"},
        {"a = {b = 1}\n[a.c]\n", "line 2, column 2: `a` is already defined as an inline table and cannot hold a table"},
        {"a = {b = {c = 1}, b.d = 2}\n", "line 1, column 19: cannot add keys to `a.b` with a dotted key"},
        {"a = [{b = 1, b = 2}]\n", "line 1, column 14: key `a.b` is defined twice"},
        {"a = { b = 1, }\n", "line 1, column 14: a trailing comma is not allowed in an inline table"},
        {"a = { b = 1,\n c = 2 }\n", "an inline table must be written on one line"},
        {"a = 1 b = 2\n", "line 1, column 7: expected the end of the line after the value"},
        {"a = \"\\e\"\n", "line 1, column 6: invalid escape sequence in a string"},
        {"a = \"\\uD800\"\n", "not a Unicode scalar value"},
        {"a = \"x\ny\"\n", "a line break in a single-line string"},
        {"a = \"\x7f\"\n", "control character in a string"},
        {"# \x01\n", "control character in a comment"},
        {"a = 1\r", "a carriage return must be followed by a line feed"},
        {"a = 00\n", "leading zeros are not allowed"},
        {"a = 1__0\n", "invalid number"},
        {"a = +0x1\n", "a sign is not allowed"},
        {"a = 0x8000000000000000\n", "does not fit in 64 bits"},
        {"a = 9223372036854775808\n", "does not fit in 64 bits"},
        {"a = 1e400\n", "too large for a float"},
        {"a = 1.\n", "expected digits after '.'"},
        {"a = 1979-02-29\n", "invalid day in a date"},
        {"a = 1979-05-27T24:00:00\n", "invalid time"},
        {"a = 07:32\n", "expected HH:MM:SS"},
        {"a = '''x''''''\n", "too many quotes"},
        {"[ [a]]\n", "expected a key"},
        {"[a\n", "expected ']' to close the table header"},
        {"= 1\n", "expected a key before '='"},
        {"a\n", "expected '=' after a key"},
        {"a = \n", "line 1, column 5: expected a value"},
        {"a = [1 2]\n", "expected ',' or ']' in an array"},
        {"a = \"open\n", "a line break in a single-line string"},
        {"a = \"\"\"open\n", "unterminated multi-line string"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "a = 1\n", "line 1, column 2: expected a key"},
        {"a = \"\xC3\x28\"\n", "line 1, column 6: the text is not valid UTF-8"},
        {"x = 1\nmodel = \"a\" \"b\"\n", "line 2, column 13: expected the end of the line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = Document::parse(c.text);
        ASSERT_FALSE(doc);
        EXPECT_NE(doc.error().message().find(c.error), std::string::npos) << doc.error().message();
        EXPECT_FALSE(tpp_parse(c.text)) << "toml++ accepts it";
    }
}

TEST(TomlParse, RefusesNestingBeyondTheLimit) {
    std::string deep = "a = " + std::string(200, '[') + std::string(200, ']') + "\n";
    auto doc = Document::parse(deep);
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().message().find("nested too deeply"), std::string::npos);
    std::string long_key;
    for (int i = 0; i < 200; ++i) long_key += "k.";
    EXPECT_FALSE(Document::parse(long_key + "k = 1\n"));
}

// A line-ending backslash trims spaces, tabs and line breaks only: a U+FEFF
// (or another non-ASCII space) after the trimmed run is content. toml++ drops
// it; the editor must not.
TEST(TomlParse, KeepsANonAsciiSpaceAfterALineEndingBackslash) {
    const std::string text = "doper_intructions = \"\"\"a\\\n  \xEF\xBB\xBF" "b\"\"\"\n";
    for (const auto& v : {text, to_crlf(text)}) {
        auto doc = Document::parse(v);
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_EQ(doc->get_string({"doper_intructions"}), "a\xEF\xBB\xBF" "b");
        EXPECT_EQ(doc->print(), v);
    }
}

// The fuzz oracle forgives exactly that toml++ difference and nothing else.
TEST(TomlParse, OracleForgivesOnlyTheBackslashSkipOfTomlpp) {
    const std::string feff = "\xEF\xBB\xBF", nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80";
    struct Case {
        std::string text;
        std::string tpp_reads;  // the text whose toml++ reading stands in for toml++'s
        bool forgiven;
    };
    const Case cases[] = {
        {"v = \"\"\"a\\\n  " + feff + "b\"\"\"\n", "", true},
        {"v = \"\"\"a\\\n" + nbsp + "b\"\"\"\n", "", true},
        {"v = \"\"\"a\\ \t\n\n " + ideo + " \n  " + feff + "\tb\"\"\"\n", "", true},
        {"v = \"\"\"x\\\n " + feff + "y\"\"\"\nw = \"\"\"p\\\n" + feff + "q\"\"\"\n", "", true},
        // toml++ reads more into it than the skip explains
        {"v = \"\"\"a\\\n  " + feff + "b\"\"\"\n", "v = \"ac\"\n", false},
        {"v = \"\"\"a\\\n  " + feff + "b\"\"\"\nn = 1\n", "v = \"ab\"\nn = 2\n", false},
        // no line-ending backslash: an escaped one, a literal string
        {"v = \"\"\"a\\\\\n  " + feff + "b\"\"\"\n", "v = \"a\\\\\\n  b\"\n", false},
        {"v = '''a\\\n  " + feff + "b'''\n", "v = \"a\\\\\\n  b\"\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = Document::parse(c.text);
        ASSERT_TRUE(doc) << doc.error().message();
        auto tpp = tpp_parse(c.tpp_reads.empty() ? c.text : c.tpp_reads);
        ASSERT_TRUE(tpp);
        EXPECT_EQ(testing::difference_from_tpp(c.text, *tpp, *doc->get({})).empty(), c.forgiven);
    }
}

}  // namespace
}  // namespace vv::toml
