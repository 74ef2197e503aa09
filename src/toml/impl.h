#pragma once
// Document internals shared by document.cpp (parse, print, read) and edit.cpp.

#include <unordered_set>

#include "toml/document.h"
#include "toml/index.h"
#include "toml/syntax.h"

namespace vv::toml {

struct Document::Impl {
    detail::Syntax syntax;
    detail::Index index;
    std::string nl = "\n";  // line ending for new lines: the document's own

    static Result<std::unique_ptr<Impl>> parse(std::string_view text);
    static std::unique_ptr<Impl> empty();

    // ---- edit helpers (edit.cpp)
    Status set(const Path& path, detail::ValueNode node, NewTables tables);
    void replace_value(detail::Item& item, detail::ValueNode node, const Path& path);
    void append(detail::Table& t, const std::string& key, detail::ValueNode node, std::string comments = {},
                std::string suffix = {});
    void append_line(detail::Table& t, std::unique_ptr<detail::Line> line, const detail::KeyPath& rel_key);
    void make_explicit(detail::Table& t);
    bool remove(const Path& path, bool prune);
    void prune(const Path& path);
    Result<Kind> ensure_table(const Path& path);
    Status make_standard(const Path& path);
    Status rename(const Path& path, std::string_view new_key);
    Status copy_from(const Impl& src, const Path& from, const Path& to);

    // ---- phases of remove() and copy_from() (edit.cpp)
    void hand_on_comments(std::size_t next, std::string carry);
    void remove_sections(const std::unordered_set<detail::Section*>& sections);
    void remove_lines(detail::Section& s, const std::unordered_set<const detail::Line*>& lines);
    void copy_dotted_lines(const detail::Table& source, const Path& parent, const std::string& key);
    void copy_sections_below(const detail::Item& source, const Path& from, const Path& to);

    std::size_t section_index(const detail::Section* s) const;
    std::size_t subtree_end(const detail::Table& t) const;
    void insert_section(std::size_t at, std::unique_ptr<detail::Section> s);
    void end_final_line();
    std::string open_section_slot(std::size_t at);
    bool is_last(const detail::Section* s) const { return syntax.sections.back().get() == s; }
    detail::KeyPath header_key(const Path& p) const;
};

}  // namespace vv::toml
