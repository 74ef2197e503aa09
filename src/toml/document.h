#pragma once
// A TOML 1.0 document that keeps its layout: every token, comment, blank line
// and line ending is kept, so an unedited document prints back byte for byte,
// and an edit changes only the text it touches. Table kinds stay apart
// (standard, implicit, dotted, inline, array of tables) because callers treat
// them differently.
//
// Paths are decoded key names from the root: {"model_providers", "x", "base_url"}.
// A path never leads into an array (of tables or of values): those are read and
// replaced whole.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace vv::toml {

using Path = std::vector<std::string>;

// What sits at a path.
enum class Kind {
    Value,          // a string, number, boolean, date/time or array
    InlineTable,    // `key = { ... }`, or a table named by a dotted key inside one
    Table,          // a table with its own `[header]` line
    ImplicitTable,  // a table that exists only because a header below it names it: `[a.b]` without `[a]`
    DottedTable,    // a table made by dotted keys: `a.b = 1` makes `a`
    ArrayOfTables,  // `[[name]]`
};
// Tables of every kind (not arrays of tables).
bool is_table_like(Kind k);
// "value", "inline table", "table", ... for messages.
std::string_view kind_name(Kind k);

struct Datetime {
    enum class Type { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };
    Type type = Type::LocalDate;
    std::string text;  // as written
    bool operator==(const Datetime&) const = default;
};

// A decoded value. Tables keep their keys in document order.
class Value {
public:
    enum class Type { String, Integer, Float, Boolean, Datetime, Array, Table };
    using Array = std::vector<Value>;
    using Table = std::vector<std::pair<std::string, Value>>;

    Value() : v_(std::string()) {}
    static Value string(std::string s);
    static Value integer(std::int64_t i);
    static Value floating(double d);
    static Value boolean(bool b);
    static Value datetime(Datetime d);
    static Value array(Array items);
    static Value table(Table entries);

    Type type() const { return static_cast<Type>(v_.index()); }
    const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    std::optional<std::int64_t> as_integer() const;
    std::optional<double> as_float() const;
    std::optional<bool> as_bool() const;
    const Datetime* as_datetime() const { return std::get_if<Datetime>(&v_); }
    const Array* as_array() const { return std::get_if<Array>(&v_); }
    const Table* as_table() const { return std::get_if<Table>(&v_); }
    // The entry of a table value, or null.
    const Value* find(std::string_view key) const;

    // Structural equality; tables compare key order too; NaN equals NaN.
    bool operator==(const Value& o) const;

private:
    std::variant<std::string, std::int64_t, double, bool, Datetime, Array, Table> v_;
};

// How set() writes tables that are missing on the way to the key.
enum class NewTables {
    Standard,  // `[a.b]` header sections (where the nearest existing table allows headers)
    Inline,    // `a = { b = { key = value } }`
};

class Document {
public:
    Document();  // the empty document
    ~Document();
    Document(const Document&);
    Document& operator=(const Document&);
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;

    // Parses TOML 1.0 (a leading UTF-8 byte-order mark is kept). Errors name
    // the line and column: "line 3, column 7: expected '=' after a key".
    static Result<Document> parse(std::string_view text);

    std::string print() const;

    // ---- reading
    std::optional<Kind> kind(const Path& path) const;
    bool contains(const Path& path) const { return kind(path).has_value(); }
    // The decoded value at the path: plain values, and tables and arrays of
    // tables of every kind as Table / Array values. The empty path is the root.
    std::optional<Value> get(const Path& path) const;
    // Shortcuts for plain values of one type.
    std::optional<std::string> get_string(const Path& path) const;
    std::optional<bool> get_bool(const Path& path) const;
    // The keys of a table (any kind) in document order; empty otherwise.
    std::vector<std::string> keys(const Path& path) const;

    // ---- editing. A failed edit leaves the document as it was.
    // Sets a plain value or an inline table (a Table value). An existing value
    // is replaced where it stands, keeping its key, spacing and comment; an
    // existing table of another kind is removed first. A new key goes after
    // the existing keys of its table: a new top-level key before the first
    // table header, a key of a dotted table beside its siblings in the same
    // section, a key of an inline table inside its braces. An implicit table
    // that receives a key gets its own header, placed before its first sub-table.
    // Missing tables on the way are made as `tables` says; a plain value or an
    // array of tables on the way is an error.
    Status set(const Path& path, const Value& value, NewTables tables = NewTables::Standard);
    // Removes whatever the path names, with everything below it (a table's
    // header and sub-tables, every dotted line of a dotted table). Comment
    // lines directly above a removed line go with it. False when absent.
    bool remove(const Path& path);
    // Makes the path a table: an existing table of any kind is kept as it is
    // and its kind returned; a missing one becomes a `[header]` section placed
    // after the last section of its nearest existing ancestor (inside an inline
    // table: an inline table). A plain value or an array of tables on the way
    // is an error.
    Result<Kind> ensure_table(const Path& path);
    // Turns an inline table written on a `key = { ... }` line into a standard
    // table with its own header, placed right after the section that held the
    // line. Its entries keep their form (an inline table inside stays inline)
    // and the line's comments go to the header.
    Status make_standard(const Path& path);
    // Gives an entry another key in place; everything below it follows.
    // Fails when the new key exists.
    Status rename(const Path& path, std::string_view new_key);
    // Puts a copy of `from` in `src` at `to`, keeping its kind, layout and
    // comments (inside an inline table it is written inline). The parent of
    // `to` must be a table. A plain value replaces an existing plain value in
    // place; anything else at `to` is removed first and the copy added at the
    // end of the parent, like set() does.
    Status copy_from(const Document& src, const Path& from, const Path& to);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

inline Result<Document> parse(std::string_view text) { return Document::parse(text); }

// A key as TOML text: bare when it is made only of A-Z a-z 0-9 _ -, else a
// basic string.
std::string quote_key(std::string_view key);
// A TOML basic string: "..." with \" \\ \b \t \n \f \r and \uXXXX for other
// control characters; other text (UTF-8) is written as it is.
std::string basic_string(std::string_view text);
// A value as TOML text (inline form). Fails on text that is not UTF-8 and on
// a table value with a key twice.
Result<std::string> render(const Value& value);

}  // namespace vv::toml
