// Edits work on the syntax tree in place and keep the index in step, so an
// edit costs what the section it touches costs, not the whole document.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "toml/impl.h"

namespace vv::toml {

using namespace detail;

namespace {

constexpr std::size_t npos = std::string_view::npos;

KeyPart bare_part(const std::string& name) {
    KeyPart p;
    p.raw = quote_key(name);
    p.name = name;
    return p;
}

KeyPart stripped(const KeyPart& k) {
    KeyPart p = k;
    p.pre.clear();
    p.post.clear();
    p.pos = 0;
    return p;
}

// The indentation of an element: what its prefix holds after the last line break.
std::string_view indentation(std::string_view prefix) {
    std::size_t nl = prefix.rfind('\n');
    return nl == npos ? prefix : prefix.substr(nl + 1);
}

std::string_view without_indentation(std::string_view trivia) {
    std::size_t nl = trivia.rfind('\n');
    return nl == npos ? std::string_view() : trivia.substr(0, nl + 1);
}

bool ends_with_blank_line(std::string_view s) { return s.ends_with("\n\n") || s.ends_with("\n\r\n"); }

bool starts_with_path(const KeyPath& key, const Path& p) {
    if (key.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (key[i].name != p[i]) return false;
    return true;
}

// The comment part of a removed element's prefix that is not attached to it
// stays in the document.
std::string kept_part(std::string_view prefix) {
    auto [detached, attached] = split_prefix(prefix);
    return has_comment(detached) ? std::string(detached) : std::string();
}

// Key parts laid out as `a.b.c = `: no inner spaces, one space before '='.
void tidy_line_key(KeyPath& key) {
    for (auto& k : key) {
        k.pre.clear();
        k.post.clear();
    }
    key.back().post = " ";
}

std::unique_ptr<Table> make_table(Kind kind, Path path) {
    auto t = std::make_unique<Table>();
    t->kind = kind;
    t->path = std::move(path);
    return t;
}

ValueNode wrap_inline(const std::string& key, ValueNode child) {
    ValueNode v;
    v.type = ValueType::InlineTable;
    child.key = {bare_part(key)};
    child.key[0].pre = " ";
    child.key[0].post = " ";
    child.pre = " ";
    child.post = " ";
    v.children.push_back(std::make_unique<ValueNode>(std::move(child)));
    return v;
}

ValueNode stripped_copy(const ValueNode& v) {
    ValueNode n = std::move(*clone(v));
    n.pre.clear();
    n.post.clear();
    n.key.clear();
    return n;
}

bool has_lines(const Table& t) {
    for (const auto& [k, e] : t.items) {
        if (e.item->line) return true;
        if (e.item->kind == Kind::DottedTable && has_lines(*e.item->table)) return true;
    }
    return false;
}

Status check_key_text(std::string_view key) {
    if (auto r = render(Value::string(std::string(key))); !r) return fail("a key is not valid UTF-8");
    return {};
}

Status guard(auto&& body) {
    try {
        return body();
    } catch (const Failure& f) {
        // The edits keep the document valid by construction; this is a fault of the editor.
        return fail(fmt::format("internal error in the TOML editor: {}", f.message));
    }
}

}  // namespace

std::size_t Document::Impl::section_index(const Section* s) const {
    const auto& secs = syntax.sections;
    auto it = std::lower_bound(secs.begin(), secs.end(), s->ordinal,
                               [](const std::unique_ptr<Section>& x, std::size_t o) { return x->ordinal < o; });
    return it != secs.end() && it->get() == s ? static_cast<std::size_t>(it - secs.begin()) : secs.size();
}

// Where new sections below `t` go: after the last section that holds any of it.
std::size_t Document::Impl::subtree_end(const Table& t) const {
    const auto& secs = syntax.sections;
    if (t.root) return secs.size();
    std::size_t last = t.section ? section_index(t.section) : 0;
    for (std::size_t i = secs.size(); i-- > 1;) {
        if (starts_with_path(secs[i]->key, t.path)) {
            last = std::max(last, i);
            break;
        }
    }
    return last + 1;
}

void Document::Impl::insert_section(std::size_t at, std::unique_ptr<Section> s) {
    number_lines(*s);
    syntax.sections.insert(syntax.sections.begin() + static_cast<std::ptrdiff_t>(at), std::move(s));
    place_section(syntax, at);
}

// Before something is appended after the last line of the text, that line
// needs a line ending of its own.
void Document::Impl::end_final_line() {
    if (!syntax.trailer.empty()) return;
    Section* last = syntax.sections.back().get();
    std::string* ending = nullptr;
    if (!last->lines.empty())
        ending = &last->lines.back()->newline;
    else if (!last->root)
        ending = &last->newline;
    if (ending && ending->empty()) *ending = nl;
}

// The prefix for a new section placed at `at`: a blank line after what comes
// before it; at the end of the text the trailing comments stay above it.
std::string Document::Impl::open_section_slot(std::size_t at) {
    bool content_before = at > 1 || !syntax.sections.front()->lines.empty();
    std::string prefix;
    if (at == syntax.sections.size()) {
        end_final_line();
        if (!syntax.trailer.empty()) {
            prefix = std::move(syntax.trailer);
            syntax.trailer.clear();
            if (!prefix.ends_with('\n')) prefix += nl;
            content_before = true;
        }
    }
    if (content_before && !ends_with_blank_line(prefix)) prefix += nl;
    return prefix;
}

// A header key for a new section: the raw key of the nearest standard
// ancestor's header (keeping its quoting), then quoted names.
KeyPath Document::Impl::header_key(const Path& p) const {
    KeyPath k;
    std::size_t from = 0;
    for (std::size_t i = p.size(); i >= 1; --i) {
        Table* t = index.find_table(Path(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(i)));
        if (t && t->kind == Kind::Table && t->section && !t->section->root && t->section->key.size() == i) {
            for (const auto& part : t->section->key) k.push_back(stripped(part));
            from = i;
            break;
        }
    }
    for (std::size_t i = from; i < p.size(); ++i) k.push_back(bare_part(p[i]));
    return k;
}

void Document::Impl::replace_value(Item& it, ValueNode node, const Path& path) {
    ValueNode* v = it.value;
    node.pre = std::move(v->pre);
    node.post = std::move(v->post);
    node.key = std::move(v->key);
    it.table.reset();
    *v = std::move(node);
    if (v->type == ValueType::InlineTable)
        Index::build_inline(it, *v, path);
    else
        it.kind = Kind::Value;
}

// An implicit table that receives keys gets its own header, right before its
// first sub-table.
void Document::Impl::make_explicit(Table& t) {
    auto& secs = syntax.sections;
    std::size_t first = secs.size();
    for (std::size_t i = 1; i < secs.size(); ++i) {
        if (starts_with_path(secs[i]->key, t.path)) {
            first = i;
            break;
        }
    }
    auto s = std::make_unique<Section>();
    s->newline = nl;
    if (first < secs.size()) {
        for (std::size_t j = 0; j < t.path.size(); ++j) s->key.push_back(stripped(secs[first]->key[j]));
        Section* f = secs[first].get();
        auto [detached, attached] = split_prefix(f->prefix);
        bool content_before = first > 1 || !secs.front()->lines.empty();
        s->prefix = detached.empty() && content_before ? nl : std::string(detached);
        f->prefix = nl + std::string(attached);
    } else {
        s->key = header_key(t.path);
        s->prefix = open_section_slot(first);
    }
    Section* ptr = s.get();
    insert_section(first, std::move(s));
    t.kind = Kind::Table;
    t.section = ptr;
    t.depth = 0;
    if (Item* item = index.find(t.path)) item->kind = Kind::Table;
    index.set_section_table(ptr, &t);
}

void Document::Impl::append_line(Table& t, std::unique_ptr<Line> line, const KeyPath& rel_key) {
    if (t.kind == Kind::ImplicitTable) make_explicit(t);
    auto& secs = syntax.sections;
    Section* s = nullptr;
    std::size_t at = 0;
    KeyPath key;
    std::string moved;  // text that moves in front of the new line
    std::string indent;
    if (t.root || t.kind == Kind::Table) {
        s = t.root ? secs.front().get() : t.section;
        key = rel_key;
        at = s->lines.size();
        if (!s->lines.empty()) {
            indent = indentation(s->lines.back()->prefix);
        } else if (t.root && secs.size() > 1) {
            // The first top-level key goes before the first header, after the
            // comments that open the file and before those of the header.
            Section* h = secs[1].get();
            auto [detached, attached] = split_prefix(h->prefix);
            moved = detached;
            h->prefix = nl + std::string(attached);
        } else if (t.root && !syntax.trailer.empty()) {
            moved = std::move(syntax.trailer);
            syntax.trailer.clear();
            if (!moved.ends_with('\n')) moved += nl;
        }
    } else {  // DottedTable: beside the last line of its group
        s = t.section;
        Path rel(t.path.end() - static_cast<std::ptrdiff_t>(t.depth), t.path.end());
        at = s->lines.size();
        for (std::size_t i = s->lines.size(); i-- > 0;) {
            const Line& l = *s->lines[i];
            if (l.key.size() > t.depth && starts_with_path(l.key, rel)) {
                at = i + 1;
                for (std::size_t j = 0; j < t.depth; ++j) key.push_back(stripped(l.key[j]));
                indent = indentation(l.prefix);
                break;
            }
        }
        if (key.empty())
            for (const auto& name : rel) key.push_back(bare_part(name));
        key.insert(key.end(), rel_key.begin(), rel_key.end());
    }
    tidy_line_key(key);
    line->key = std::move(key);
    line->prefix = moved + line->prefix + indent;
    if (line->newline.empty()) line->newline = nl;
    if (at == s->lines.size() && is_last(s)) end_final_line();
    Line* ptr = line.get();
    s->lines.insert(s->lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
    place_line(*s, at);
    index.add_line(*index.section_table(s), *s, *ptr);
}

void Document::Impl::append(Table& t, const std::string& key, ValueNode node, std::string comments,
                            std::string suffix) {
    if (t.kind == Kind::InlineTable) {
        ValueNode* n = t.inline_node;
        auto e = std::make_unique<ValueNode>(std::move(node));
        KeyPath k;
        if (t.depth > 0) {
            Path rel(t.path.end() - static_cast<std::ptrdiff_t>(t.depth), t.path.end());
            for (const auto& c : n->children) {
                if (c->key.size() > t.depth && starts_with_path(c->key, rel)) {
                    for (std::size_t j = 0; j < t.depth; ++j) k.push_back(stripped(c->key[j]));
                    break;
                }
            }
            if (k.empty())
                for (const auto& name : rel) k.push_back(bare_part(name));
        }
        k.push_back(bare_part(key));
        tidy_line_key(k);
        k.front().pre = " ";
        e->key = std::move(k);
        e->pre = " ";
        if (!n->children.empty()) {
            e->post = std::move(n->children.back()->post);
            n->children.back()->post.clear();
        } else {
            e->post = " ";
            n->tail.clear();
        }
        ValueNode* ptr = e.get();
        n->children.push_back(std::move(e));
        auto item = std::make_unique<Item>();
        item->value = ptr;
        item->owner = n;
        item->key_base = t.path.size() - t.depth;
        Path path = t.path;
        path.push_back(key);
        if (ptr->type == ValueType::InlineTable)
            Index::build_inline(*item, *ptr, path);
        else
            item->kind = Kind::Value;
        t.add(key, std::move(item), kNowhere);
        return;
    }
    auto line = std::make_unique<Line>();
    line->prefix = std::move(comments);
    line->value = std::move(node);
    line->value.pre = " ";
    line->value.post.clear();
    line->value.key.clear();
    line->suffix = std::move(suffix);
    line->newline = nl;
    append_line(t, std::move(line), KeyPath{bare_part(key)});
}

namespace {

// The tables that exist along `path` from the root: the deepest one and how
// many parts of the path lead to it. A part that names something other than a
// table is an error, and so is a part still to be made whose key cannot be written.
struct ExistingTables {
    Table* deepest = nullptr;
    std::size_t depth = 0;
};

Result<ExistingTables> existing_tables(Index& index, const Path& path) {
    ExistingTables w{&index.root(), 0};
    for (; w.depth < path.size(); ++w.depth) {
        Item* it = w.deepest->find(path[w.depth]);
        if (!it) break;
        if (!is_table_like(it->kind))
            return fail(fmt::format("`{}` is {}, not a table",
                                    path_text(Path(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(w.depth) + 1)),
                                    kind_name(it->kind)));
        w.deepest = it->table.get();
    }
    for (std::size_t i = w.depth; i < path.size(); ++i)
        if (auto st = check_key_text(path[i]); !st) return std::unexpected(st.error());
    return w;
}

}  // namespace

Status Document::Impl::set(const Path& path, ValueNode node, NewTables tables) {
    if (path.empty()) return fail("the root cannot be set to a value");
    if (auto st = check_key_text(path.back()); !st) return st;
    return guard([&]() -> Status {
        Item* it = index.find(path);
        if (it && it->value) {
            replace_value(*it, std::move(node), path);
            return {};
        }
        Path parent(path.begin(), path.end() - 1);
        auto existing = existing_tables(index, parent);
        if (!existing) return std::unexpected(existing.error());
        const std::size_t have = existing->depth;
        if (it) remove(path, false);
        Table* pt = index.find_table(parent);
        if (!pt && tables == NewTables::Inline) {
            ValueNode cur = std::move(node);
            for (std::size_t k = path.size() - 1; k > have; --k) cur = wrap_inline(path[k], std::move(cur));
            Path at(parent.begin(), parent.begin() + static_cast<std::ptrdiff_t>(have));
            append(*index.find_table(at), path[have], std::move(cur));
            prune(at);
            return {};
        }
        if (!pt) {
            auto k = ensure_table(parent);
            if (!k) return std::unexpected(k.error());
            pt = index.find_table(parent);
        }
        append(*pt, path.back(), std::move(node));
        prune(parent);
        return {};
    });
}

void Document::Impl::prune(const Path& from) {
    // A dotted or implicit table exists only through what is below it: one
    // left empty disappears, and a dotted table left with sub-tables only is
    // implicit from now on (as a fresh parse would see it).
    Path p = from;
    while (!p.empty()) {
        Item* it = index.find(p);
        if (!it || !it->table) return;
        Table& t = *it->table;
        bool transient = t.kind == Kind::DottedTable || t.kind == Kind::ImplicitTable ||
                         (t.kind == Kind::InlineTable && !it->value);
        Path up(p.begin(), p.end() - 1);
        Table* parent = index.find_table(up);
        if (transient && t.empty()) {
            parent->erase(p.back());
        } else {
            if (t.kind == Kind::DottedTable && !has_lines(t)) {
                t.kind = Kind::ImplicitTable;
                it->kind = Kind::ImplicitTable;
                t.section = nullptr;
                t.depth = 0;
            }
            // What it first holds may have moved.
            parent->reposition(p.back());
        }
        p = std::move(up);
    }
}

namespace {

// Every plain value below an item (the item itself when it is one) and the
// section of every standard table below it, depth first.
template <class OnValue, class OnSection>
void walk_below(const Item& i, OnValue& on_value, OnSection& on_section) {
    if (i.value) {
        on_value(i);
        return;
    }
    auto table = [&](const Table& t) {
        if (t.kind == Kind::Table && t.section && !t.root) on_section(t.section);
        for (const auto& [k, e] : t.items) walk_below(*e.item, on_value, on_section);
    };
    if (i.kind == Kind::ArrayOfTables)
        for (const auto& e : i.elements) table(*e);
    else
        table(*i.table);
}

// What removing an item takes away: key lines (and the sections that lose
// them), entries of inline tables, and sections removed whole.
struct Removal {
    std::unordered_set<const Line*> lines;
    std::unordered_set<Section*> touched;
    std::unordered_set<Section*> sections;
    std::unordered_map<ValueNode*, std::unordered_set<const ValueNode*>> entries;
};

Removal removal_of(const Item& item) {
    Removal r;
    auto on_value = [&](const Item& i) {
        if (i.line) {
            r.lines.insert(i.line);
            r.touched.insert(i.section);
        } else if (i.owner) {
            r.entries[i.owner].insert(i.value);
        }
    };
    auto on_section = [&](Section* s) { r.sections.insert(s); };
    walk_below(item, on_value, on_section);
    return r;
}

// The inline table keeps the spacing before its first entry and after its last.
void remove_inline_entries(ValueNode& owner, const std::unordered_set<const ValueNode*>& gone) {
    auto& ch = owner.children;
    std::string first_pre = ch.front()->key.front().pre;
    std::string last_post = ch.back()->post;
    std::erase_if(ch, [&](const std::unique_ptr<ValueNode>& c) { return gone.count(c.get()) > 0; });
    if (ch.empty()) {
        owner.tail.clear();
    } else {
        ch.front()->key.front().pre = first_pre;
        ch.back()->post = last_post;
    }
}

}  // namespace

// Comments that were not attached to a removed element go to the element
// printed after it.
void Document::Impl::hand_on_comments(std::size_t next, std::string carry) {
    if (carry.empty()) return;
    auto& all = syntax.sections;
    if (next < all.size())
        all[next]->prefix = carry + all[next]->prefix;
    else
        syntax.trailer = carry + syntax.trailer;
}

// Last first, so that the element after each is one that stays.
void Document::Impl::remove_sections(const std::unordered_set<Section*>& sections) {
    auto& all = syntax.sections;
    std::vector<std::size_t> at;
    for (Section* s : sections) at.push_back(section_index(s));
    std::sort(at.rbegin(), at.rend());
    for (std::size_t i : at) {
        std::string carry = kept_part(all[i]->prefix);
        index.forget_section(all[i].get());
        all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
        hand_on_comments(i, std::move(carry));
    }
}

void Document::Impl::remove_lines(Section& s, const std::unordered_set<const Line*>& lines) {
    std::string carry;
    std::vector<std::unique_ptr<Line>> keep;
    keep.reserve(s.lines.size());
    for (auto& l : s.lines) {
        if (lines.count(l.get())) {
            carry += kept_part(l->prefix);
            continue;
        }
        if (!carry.empty()) {
            l->prefix = carry + l->prefix;
            carry.clear();
        }
        keep.push_back(std::move(l));
    }
    s.lines = std::move(keep);
    hand_on_comments(section_index(&s) + 1, std::move(carry));
}

bool Document::Impl::remove(const Path& path, bool prune_after) {
    Item* it = index.find(path);
    if (!it) return false;
    Path parent(path.begin(), path.end() - 1);
    Table* pt = index.find_table(parent);

    Removal gone = removal_of(*it);
    for (auto& [owner, entries] : gone.entries) remove_inline_entries(*owner, entries);
    // Whole sections go first, so that the sections that only lose lines
    // hand their comments on to a section that stays.
    remove_sections(gone.sections);
    for (Section* s : gone.touched)
        if (!gone.sections.count(s)) remove_lines(*s, gone.lines);

    pt->erase(path.back());
    if (prune_after) prune(parent);
    return true;
}

Result<Kind> Document::Impl::ensure_table(const Path& path) {
    if (path.empty()) return Kind::Table;
    auto existing = existing_tables(index, path);
    if (!existing) return std::unexpected(existing.error());
    Table* t = existing->deepest;
    const std::size_t have = existing->depth;
    if (have == path.size()) return index.find(path)->kind;
    Kind made = Kind::Table;
    Status st = guard([&]() -> Status {
        if (t->kind == Kind::InlineTable) {
            ValueNode cur;
            cur.type = ValueType::InlineTable;
            for (std::size_t k = path.size() - 1; k > have; --k) cur = wrap_inline(path[k], std::move(cur));
            append(*t, path[have], std::move(cur));
            made = Kind::InlineTable;
            return {};
        }
        auto s = std::make_unique<Section>();
        s->key = header_key(path);
        s->newline = nl;
        std::size_t at = subtree_end(*t);
        s->prefix = open_section_slot(at);
        Section* ptr = s.get();
        insert_section(at, std::move(s));
        index.add_header(*ptr);
        return {};
    });
    if (!st) return std::unexpected(st.error());
    return made;
}

Status Document::Impl::make_standard(const Path& path) {
    Item* it = path.empty() ? nullptr : index.find(path);
    if (!it) return fail(fmt::format("`{}` does not exist", path_text(path)));
    if (it->kind != Kind::InlineTable || !it->value)
        return fail(fmt::format("`{}` is {}, not an inline table", path_text(path), kind_name(it->kind)));
    if (!it->line)
        return fail(fmt::format("`{}` is inside an inline table; its parent must become a standard table first",
                                path_text(path)));
    Section* s = it->section;
    return guard([&]() -> Status {
        Line* line = it->line;
        std::size_t li = 0;
        while (s->lines[li].get() != line) ++li;

        auto ns = std::make_unique<Section>();
        if (!s->root)
            for (const auto& part : s->key) ns->key.push_back(stripped(part));
        for (const auto& part : line->key) ns->key.push_back(stripped(part));
        ns->suffix = line->suffix;
        ns->newline = nl;
        for (auto& e : line->value.children) {
            auto l = std::make_unique<Line>();
            l->key = std::move(e->key);
            l->key.front().pre.clear();
            l->value = std::move(*e);
            l->value.key.clear();
            l->value.post.clear();
            l->newline = nl;
            ns->lines.push_back(std::move(l));
        }
        auto [detached, attached] = split_prefix(line->prefix);
        std::string carry = has_comment(detached) ? std::string(detached) : std::string();
        std::string comments(without_indentation(attached));
        s->lines.erase(s->lines.begin() + static_cast<std::ptrdiff_t>(li));
        bool content_before = !(s->root && s->lines.empty());
        std::string lead = content_before ? nl : std::string();
        if (li < s->lines.size()) {
            s->lines[li]->prefix = carry + s->lines[li]->prefix;
            ns->prefix = lead + comments;
        } else {
            ns->prefix = carry + (carry.empty() ? lead : (ends_with_blank_line(carry) ? "" : nl)) + comments;
        }
        if (is_last(s)) end_final_line();
        Section* ptr = ns.get();
        insert_section(section_index(s) + 1, std::move(ns));

        it->kind = Kind::Table;
        it->line = nullptr;
        it->value = nullptr;
        it->owner = nullptr;
        it->table = make_table(Kind::Table, path);
        it->table->section = ptr;
        index.set_section_table(ptr, it->table.get());
        for (auto& l : ptr->lines) index.add_line(*it->table, *ptr, *l);
        index.find_table(Path(path.begin(), path.end() - 1))->reposition(path.back());
        prune(Path(path.begin(), path.end() - 1));
        return {};
    });
}

Status Document::Impl::rename(const Path& path, std::string_view new_key) {
    Item* it = path.empty() ? nullptr : index.find(path);
    if (!it) return fail(fmt::format("`{}` does not exist", path_text(path)));
    std::string nk(new_key);
    if (nk == path.back()) return {};
    if (auto st = check_key_text(nk); !st) return st;
    Path parent(path.begin(), path.end() - 1);
    Table* pt = index.find_table(parent);
    Path target = parent;
    target.push_back(nk);
    if (pt->find(nk)) return fail(fmt::format("`{}` already exists", path_text(target)));
    std::size_t d = path.size() - 1;
    KeyPart part = bare_part(nk);
    auto fix = [&](KeyPath& k, std::size_t base) {
        if (d >= base && d - base < k.size()) {
            k[d - base].raw = part.raw;
            k[d - base].name = nk;
        }
    };
    auto walk = [&](Item& i, auto& self) -> void {
        if (i.value) fix(i.line ? i.line->key : i.value->key, i.key_base);
        auto table = [&](Table& t) {
            if (t.path.size() > d) t.path[d] = nk;
            if (t.kind == Kind::Table && t.section && !t.section->root && !t.root) fix(t.section->key, 0);
            for (auto& [k, e] : t.items) self(*e.item, self);
        };
        if (i.kind == Kind::ArrayOfTables)
            for (auto& e : i.elements) table(*e);
        else if (i.table)
            table(*i.table);
    };
    walk(*it, walk);
    pt->rekey(path.back(), nk);
    return {};
}

namespace {

// A value copied into an inline table: a plain value as it is, a table
// through its TOML text.
Result<ValueNode> inline_copy(const Item& si) {
    if (si.value) return stripped_copy(*si.value);
    auto text = render(item_value(si));
    if (!text) return std::unexpected(text.error());
    return parse_value_text(*text);
}

}  // namespace

// A dotted table brings its lines into the target's section, under `key`.
void Document::Impl::copy_dotted_lines(const Table& source, const Path& parent, const std::string& key) {
    Path rel(source.path.end() - static_cast<std::ptrdiff_t>(source.depth), source.path.end());
    for (const auto& l : source.section->lines) {
        if (l->key.size() <= source.depth || !starts_with_path(l->key, rel)) continue;
        auto copy = clone(*l);
        copy->prefix = without_indentation(split_prefix(copy->prefix).second);
        copy->newline = nl;
        KeyPath rel_key{bare_part(key)};
        for (std::size_t j = source.depth; j < l->key.size(); ++j) rel_key.push_back(stripped(l->key[j]));
        append_line(*index.find_table(parent), std::move(copy), rel_key);
    }
}

// The sections below the source go after the target parent's last section,
// in their order, their headers moved from `from` to `to`.
void Document::Impl::copy_sections_below(const Item& si, const Path& from, const Path& to) {
    std::vector<const Section*> below;
    auto no_value = [](const Item&) {};
    auto on_section = [&](const Section* s) { below.push_back(s); };
    walk_below(si, no_value, on_section);
    std::sort(below.begin(), below.end(), [](const Section* a, const Section* b) { return a->ordinal < b->ordinal; });
    if (below.empty()) return;
    Table* anchor = index.find_table(Path(to.begin(), to.end() - 1));
    std::size_t at = subtree_end(*anchor);
    KeyPath base = header_key(to);
    bool first = true;
    for (const Section* x : below) {
        auto ns = std::make_unique<Section>();
        ns->array = x->array;
        ns->key = base;
        for (std::size_t j = from.size(); j < x->key.size(); ++j) ns->key.push_back(stripped(x->key[j]));
        std::string comments(without_indentation(split_prefix(x->prefix).second));
        ns->prefix = (first ? open_section_slot(at) : nl) + comments;
        first = false;
        ns->suffix = x->suffix;
        ns->newline = nl;
        for (const auto& l : x->lines) {
            auto c = clone(*l);
            if (c->newline.empty()) c->newline = nl;
            ns->lines.push_back(std::move(c));
        }
        Section* ptr = ns.get();
        insert_section(at++, std::move(ns));
        index.add_header(*ptr);
        Table* owner = index.section_table(ptr);
        for (auto& l : ptr->lines) index.add_line(*owner, *ptr, *l);
    }
}

Status Document::Impl::copy_from(const Impl& src, const Path& from, const Path& to) {
    if (from.empty() || to.empty()) return fail("a copy needs a source key and a target key");
    const Item* si = src.index.find(from);
    if (!si) return fail(fmt::format("`{}` does not exist in the source document", path_text(from)));
    if (auto st = check_key_text(to.back()); !st) return st;
    Path parent(to.begin(), to.end() - 1);
    if (!index.find_table(parent)) return fail(fmt::format("`{}` is not a table", path_text(parent)));
    Status st = guard([&]() -> Status {
        Item* di = index.find(to);
        if (si->value && di && di->value) {
            replace_value(*di, stripped_copy(*si->value), to);
            return {};
        }
        if (di) remove(to, false);
        Table* pt = index.find_table(parent);
        if (pt->kind == Kind::InlineTable) {
            auto n = inline_copy(*si);
            if (!n) return std::unexpected(n.error());
            append(*pt, to.back(), std::move(*n));
            return {};
        }
        if (si->value) {
            std::string comments, suffix;
            if (si->line) {
                comments = without_indentation(split_prefix(si->line->prefix).second);
                suffix = si->line->suffix;
            }
            append(*pt, to.back(), stripped_copy(*si->value), std::move(comments), std::move(suffix));
            return {};
        }
        if (si->kind == Kind::DottedTable) copy_dotted_lines(*si->table, parent, to.back());
        copy_sections_below(*si, from, to);
        return {};
    });
    if (st) prune(parent);
    return st;
}

}  // namespace vv::toml
