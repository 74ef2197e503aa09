#pragma once
// The meaning of a syntax tree: which tables and keys exist, of which kind,
// and where each is written. Built once after parsing (refusing what TOML 1.0
// refuses: keys given twice, tables defined twice, tables extended after they
// were closed), then kept in step by the edits.

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "toml/document.h"
#include "toml/syntax.h"

namespace vv::toml::detail {

struct Table;

// Where an item first occurs in the document: (section ordinal, line ordinal + 1),
// a header being line 0 of its section.
using Pos = std::pair<std::size_t, std::size_t>;
inline constexpr Pos kNowhere{static_cast<std::size_t>(-1), static_cast<std::size_t>(-1)};

struct Item {
    Kind kind = Kind::Value;
    // Value and InlineTable items: where the value is written.
    Line* line = nullptr;         // the `key = value` line, when the item is one
    Section* section = nullptr;   // the section holding that line
    ValueNode* value = nullptr;   // the value node (the line's, or an inline-table entry)
    ValueNode* owner = nullptr;   // the inline table holding the entry, when it is one
    std::size_t key_base = 0;     // depth of the first key part of the line or entry
    std::unique_ptr<Table> table;                  // every table kind
    std::vector<std::unique_ptr<Table>> elements;  // ArrayOfTables
};

struct Table {
    Kind kind = Kind::Table;
    bool root = false;
    Path path;
    Section* section = nullptr;      // Table: its own section; DottedTable: the section holding its lines
    std::size_t depth = 0;           // DottedTable / dotted inside an inline table: parts below the section's table or inline node
    ValueNode* inline_node = nullptr;  // InlineTable: the `{...}` node holding its entries

    struct Entry {
        std::unique_ptr<Item> item;
        std::list<std::string>::iterator pos;
    };
    std::list<std::string> order;  // keys in document order
    std::unordered_map<std::string, Entry> items;

    Item* find(const std::string& key) const {
        auto it = items.find(key);
        return it == items.end() ? nullptr : it->second.item.get();
    }
    bool empty() const { return items.empty(); }
    // Adds a key at its place in document order (inline tables: at the end).
    Item& add(const std::string& key, std::unique_ptr<Item> item, Pos first);
    void erase(const std::string& key);
    void rekey(const std::string& from, const std::string& to);
    // Moves a key to where its item now first occurs.
    void reposition(const std::string& key);
    Pos first_pos() const;
};

class Index {
public:
    // Builds the index of a whole syntax tree; refusals are Failures at the
    // offending key's offset.
    static Index build(Syntax& syntax);

    Table& root() { return *root_; }
    const Table& root() const { return *root_; }

    // The item at a path (never through arrays), or null.
    Item* find(const Path& path) const;
    // The table at a path (the root for the empty path), or null when the path
    // names no table-like item.
    Table* find_table(const Path& path) const;

    // Incremental updates used by the edits (same rules as the full build).
    void add_header(Section& section);                 // a new section, placed in document order by the caller
    void add_line(Table& section_table, Section& section, Line& line);
    // Builds the items of an inline table value below `item` (replacing any).
    static void build_inline(Item& item, ValueNode& node, const Path& path);

    // The table that the lines of a section belong to.
    Table* section_table(const Section* s) const {
        auto it = section_tables_.find(s);
        return it == section_tables_.end() ? nullptr : it->second;
    }
    void set_section_table(const Section* s, Table* t) { section_tables_[s] = t; }
    void forget_section(const Section* s) { section_tables_.erase(s); }

private:
    std::unique_ptr<Table> root_;
    std::unordered_map<const Section*, Table*> section_tables_;
};

Pos first_pos(const Item& it);
// Ordinals grow in document order and leave gaps, so that an edit can place
// a new section or line between two others without renumbering the rest.
void number_sections(Syntax& s);
void number_lines(Section& s);
// Gives the section or line just inserted at `at` an ordinal between its neighbours.
void place_section(Syntax& s, std::size_t at);
void place_line(Section& s, std::size_t at);

// The decoded value of a value node, of a table or of an item.
Value node_value(const ValueNode& v);
Value table_value(const Table& t);
Value item_value(const Item& it);

std::string path_text(const Path& p);

}  // namespace vv::toml::detail
