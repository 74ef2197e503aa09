#pragma once
// The lossless syntax tree of a TOML document. Every byte of the text lives in
// exactly one string of the tree, so printing the tree gives the text back.
// Nodes are held by unique_ptr so that the index (index.h) can point at them
// while the tree is edited.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vv::toml::detail {

// Tables, arrays and inline tables may nest this deep; longer dotted keys
// are refused too. Keeps recursion bounded on hostile input.
inline constexpr std::size_t kMaxDepth = 128;

enum class ValueType { String, Integer, Float, Boolean, OffsetDateTime, LocalDateTime, LocalDate, LocalTime, Array, InlineTable };

struct KeyPart {
    std::string pre;   // white space before (after '[', '.', '{' or ',')
    std::string raw;   // as written: bare, "basic" or 'literal'
    std::string post;  // white space after (before '.', ']' or '=')
    std::string name;  // decoded
    std::size_t pos = 0;  // offset of raw in the parsed text (0 for edited parts)
};
using KeyPath = std::vector<KeyPart>;

struct ValueNode {
    ValueType type = ValueType::String;
    std::string pre;   // trivia before: after '=' or '[' or ','
    std::string post;  // trivia after: before ',' ']' or '}' (empty on a line)
    KeyPath key;       // entries of an inline table: the entry's key
    std::string raw;   // scalars: the text as written
    std::vector<std::unique_ptr<ValueNode>> children;  // array items, inline-table entries
    bool trailing_comma = false;  // arrays
    std::string tail;             // arrays: trivia after a trailing comma or inside []; inline: inside {}
    // decoded scalars
    std::string str;
    std::int64_t integer = 0;
    double floating = 0;
    bool boolean = false;
    std::size_t pos = 0;
};

struct Line {  // `key = value`
    std::string prefix;   // trivia before: blank lines, comment lines, indentation
    KeyPath key;
    ValueNode value;      // value.pre is the white space after '='
    std::string suffix;   // white space and comment after the value
    std::string newline;  // "\n", "\r\n", or "" at the end of the text
    std::size_t ordinal = 0;  // orders the lines of its section (with gaps; see index.h)
};

struct Section {
    bool root = false;
    bool array = false;   // `[[...]]`
    std::string prefix;   // trivia before the header
    KeyPath key;
    std::string suffix;   // white space and comment after the header
    std::string newline;
    std::vector<std::unique_ptr<Line>> lines;
    std::size_t pos = 0;
    std::size_t ordinal = 0;  // orders the sections of the document (with gaps; see index.h)
};

struct Syntax {
    std::string bom;
    std::vector<std::unique_ptr<Section>> sections;  // [0] is the top level
    std::string trailer;  // trivia after the last line
};

// Thrown inside the parser and index builder, caught at the module edge.
struct Failure {
    std::size_t pos;
    std::string message;
};

Result<Syntax> parse_syntax(std::string_view text);
// Parses one value on its own (used for edits); the text must hold exactly one value.
Result<ValueNode> parse_value_text(std::string_view text);
// "line L, column C" of an offset.
std::string position_text(std::string_view text, std::size_t pos);

void print_key(const KeyPath& key, std::string& out);
void print_value(const ValueNode& v, std::string& out);  // with pre and post
void print_line(const Line& l, std::string& out);
void print_header(const Section& s, std::string& out);
std::string print(const Syntax& s);

std::unique_ptr<ValueNode> clone(const ValueNode& v);
std::unique_ptr<Line> clone(const Line& l);

// Splits trivia before an element into the part that stays in place and the
// comment lines attached directly above the element (no blank line between).
// The attached part includes the element's own indentation.
std::pair<std::string_view, std::string_view> split_prefix(std::string_view prefix);
bool has_comment(std::string_view trivia);

// The first line ending of the text, "\n" when none.
std::string detect_newline(std::string_view text);

}  // namespace vv::toml::detail
