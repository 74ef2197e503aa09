#include "toml/index.h"

#include <fmt/format.h>

namespace vv::toml::detail {

std::string path_text(const Path& p) {
    std::string out;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (i) out += '.';
        out += quote_key(p[i]);
    }
    return out;
}

namespace {

constexpr std::size_t kGap = std::size_t{1} << 20;

template <class V>
bool place(V& v, std::size_t at) {
    std::size_t lo = at ? v[at - 1]->ordinal : 0;
    if (at + 1 == v.size()) {
        v[at]->ordinal = lo + kGap;
        return true;
    }
    std::size_t hi = v[at + 1]->ordinal;
    if (hi - lo < 2) return false;
    v[at]->ordinal = lo + (hi - lo) / 2;
    return true;
}

}  // namespace

void number_sections(Syntax& s) {
    for (std::size_t i = 0; i < s.sections.size(); ++i) s.sections[i]->ordinal = (i + 1) * kGap;
}

void number_lines(Section& s) {
    for (std::size_t i = 0; i < s.lines.size(); ++i) s.lines[i]->ordinal = (i + 1) * kGap;
}

void place_section(Syntax& s, std::size_t at) {
    if (!place(s.sections, at)) number_sections(s);
}

void place_line(Section& s, std::size_t at) {
    if (!place(s.lines, at)) number_lines(s);
}

Pos first_pos(const Item& it) {
    if (it.line) return {it.section->ordinal, it.line->ordinal + 1};
    if (it.kind == Kind::ArrayOfTables) return it.elements.empty() ? kNowhere : it.elements.front()->first_pos();
    if (it.table) return it.table->first_pos();
    return kNowhere;
}

// Keys are kept in document order, so a table first occurs at its header or
// at its first key, whichever comes first.
Pos Table::first_pos() const {
    Pos own = kNowhere;
    if (kind == Kind::Table && section && !root) own = {section->ordinal, 0};
    if (order.empty()) return own;
    return std::min(own, detail::first_pos(*find(order.front())));
}

Item& Table::add(const std::string& key, std::unique_ptr<Item> item, Pos first) {
    auto at = order.end();
    if (kind != Kind::InlineTable)
        while (at != order.begin() && detail::first_pos(*find(*std::prev(at))) > first) --at;
    auto pos = order.insert(at, key);
    Item& ref = *item;
    items.emplace(key, Entry{std::move(item), pos});
    return ref;
}

void Table::reposition(const std::string& key) {
    auto it = items.find(key);
    if (it == items.end() || kind == Kind::InlineTable) return;
    Pos p = detail::first_pos(*it->second.item);
    order.erase(it->second.pos);
    auto at = order.end();
    while (at != order.begin() && detail::first_pos(*find(*std::prev(at))) > p) --at;
    it->second.pos = order.insert(at, key);
}

void Table::erase(const std::string& key) {
    auto it = items.find(key);
    if (it == items.end()) return;
    order.erase(it->second.pos);
    items.erase(it);
}

void Table::rekey(const std::string& from, const std::string& to) {
    auto it = items.find(from);
    if (it == items.end()) return;
    Entry e = std::move(it->second);
    items.erase(it);
    *e.pos = to;
    items.emplace(to, std::move(e));
}

namespace {

std::unique_ptr<Table> new_table(Kind kind, Path path) {
    auto t = std::make_unique<Table>();
    t->kind = kind;
    t->path = std::move(path);
    return t;
}

std::unique_ptr<Item> table_item(Kind kind, Path path) {
    auto it = std::make_unique<Item>();
    it->kind = kind;
    it->table = new_table(kind, std::move(path));
    return it;
}

[[noreturn]] void refuse(std::size_t pos, std::string message) { throw Failure{pos, std::move(message)}; }

void validate_array(ValueNode& arr, const Path& path);

}  // namespace

void Index::build_inline(Item& item, ValueNode& node, const Path& path) {
    item.kind = Kind::InlineTable;
    item.table = new_table(Kind::InlineTable, path);
    item.table->inline_node = &node;
    for (auto& e : node.children) {
        Table* t = item.table.get();
        Path p = path;
        for (std::size_t j = 0; j + 1 < e->key.size(); ++j) {
            const KeyPart& part = e->key[j];
            p.push_back(part.name);
            Item* it = t->find(part.name);
            if (!it) {
                auto made = table_item(Kind::InlineTable, p);
                made->table->inline_node = &node;
                made->table->depth = j + 1;
                it = &t->add(part.name, std::move(made), kNowhere);
            } else if (!(it->kind == Kind::InlineTable && it->table->inline_node == &node && it->table->depth > 0)) {
                refuse(part.pos, fmt::format("cannot add keys to `{}` with a dotted key: it is already defined", path_text(p)));
            }
            t = it->table.get();
        }
        const KeyPart& last = e->key.back();
        p.push_back(last.name);
        if (t->find(last.name)) refuse(last.pos, fmt::format("key `{}` is defined twice", path_text(p)));
        auto sub = std::make_unique<Item>();
        sub->value = e.get();
        sub->owner = &node;
        sub->key_base = path.size();
        if (e->type == ValueType::InlineTable) {
            build_inline(*sub, *e, p);
        } else {
            sub->kind = Kind::Value;
            if (e->type == ValueType::Array) validate_array(*e, p);
        }
        t->add(last.name, std::move(sub), kNowhere);
    }
}

namespace {

// Inline tables inside arrays have no path, but their keys must still be unique.
void validate_array(ValueNode& arr, const Path& path) {
    for (auto& c : arr.children) {
        if (c->type == ValueType::InlineTable) {
            Item scratch;
            Index::build_inline(scratch, *c, path);
        } else if (c->type == ValueType::Array) {
            validate_array(*c, path);
        }
    }
}

}  // namespace

void Index::add_header(Section& s) {
    const Pos here{s.ordinal, 0};
    Table* t = root_.get();
    Path path;
    for (std::size_t j = 0; j + 1 < s.key.size(); ++j) {
        const KeyPart& part = s.key[j];
        path.push_back(part.name);
        Item* it = t->find(part.name);
        if (!it) {
            it = &t->add(part.name, table_item(Kind::ImplicitTable, path), here);
        } else if (it->kind == Kind::ArrayOfTables) {
            t = it->elements.back().get();
            continue;
        } else if (it->kind != Kind::Table && it->kind != Kind::ImplicitTable && it->kind != Kind::DottedTable) {
            refuse(part.pos, fmt::format("`{}` is already defined as {} and cannot hold a table", path_text(path),
                                         kind_name(it->kind)));
        }
        t = it->table.get();
    }
    const KeyPart& last = s.key.back();
    path.push_back(last.name);
    Item* it = t->find(last.name);
    if (!s.array) {
        if (!it) {
            it = &t->add(last.name, table_item(Kind::Table, path), here);
        } else if (it->kind == Kind::ImplicitTable) {
            it->kind = Kind::Table;
            it->table->kind = Kind::Table;
        } else if (it->kind == Kind::Table) {
            refuse(last.pos, fmt::format("table `{}` is defined twice", path_text(path)));
        } else {
            refuse(last.pos, fmt::format("`{}` is already defined as {}", path_text(path), kind_name(it->kind)));
        }
        it->table->section = &s;
        section_tables_[&s] = it->table.get();
        return;
    }
    if (!it) {
        auto made = std::make_unique<Item>();
        made->kind = Kind::ArrayOfTables;
        it = &t->add(last.name, std::move(made), here);
    } else if (it->kind != Kind::ArrayOfTables) {
        refuse(last.pos, fmt::format("`{}` is already defined as {} and cannot be an array of tables", path_text(path),
                                     kind_name(it->kind)));
    }
    auto element = new_table(Kind::Table, path);
    element->section = &s;
    section_tables_[&s] = element.get();
    it->elements.push_back(std::move(element));
}

void Index::add_line(Table& st, Section& s, Line& l) {
    const Pos here{s.ordinal, l.ordinal + 1};
    Table* t = &st;
    Path path = st.path;
    for (std::size_t j = 0; j + 1 < l.key.size(); ++j) {
        const KeyPart& part = l.key[j];
        path.push_back(part.name);
        Item* it = t->find(part.name);
        if (!it) {
            auto made = table_item(Kind::DottedTable, path);
            made->table->section = &s;
            made->table->depth = j + 1;
            it = &t->add(part.name, std::move(made), here);
        } else if (it->kind == Kind::ImplicitTable) {
            // Only a sub-table's header made it (`[[a.e.q]]`, then `[a]` and
            // `e.f = 1`): it was never defined, so dotted keys define it now,
            // and a header naming it later is refused, as for any dotted table.
            it->kind = Kind::DottedTable;
            it->table->kind = Kind::DottedTable;
            it->table->section = &s;
            it->table->depth = j + 1;
        } else if (it->kind != Kind::DottedTable) {
            refuse(part.pos, fmt::format("cannot add keys to `{}` with a dotted key: it is already defined as {}",
                                         path_text(path), kind_name(it->kind)));
        }
        t = it->table.get();
    }
    const KeyPart& last = l.key.back();
    path.push_back(last.name);
    if (t->find(last.name)) refuse(last.pos, fmt::format("key `{}` is defined twice", path_text(path)));
    auto item = std::make_unique<Item>();
    item->line = &l;
    item->section = &s;
    item->value = &l.value;
    item->key_base = st.path.size();
    if (l.value.type == ValueType::InlineTable) {
        build_inline(*item, l.value, path);
    } else {
        item->kind = Kind::Value;
        if (l.value.type == ValueType::Array) validate_array(l.value, path);
    }
    t->add(last.name, std::move(item), here);
}

Index Index::build(Syntax& syntax) {
    Index ix;
    ix.root_ = new_table(Kind::Table, {});
    ix.root_->root = true;
    ix.root_->section = syntax.sections.front().get();
    ix.section_tables_[syntax.sections.front().get()] = ix.root_.get();
    number_sections(syntax);
    for (auto& s : syntax.sections) number_lines(*s);
    for (auto& s : syntax.sections) {
        if (!s->root) ix.add_header(*s);
        Table* t = ix.section_tables_.at(s.get());
        for (auto& l : s->lines) ix.add_line(*t, *s, *l);
    }
    return ix;
}

Item* Index::find(const Path& path) const {
    if (path.empty()) return nullptr;
    const Table* t = root_.get();
    for (std::size_t i = 0; i < path.size(); ++i) {
        Item* it = t->find(path[i]);
        if (!it || i + 1 == path.size()) return it;
        if (!it->table || it->kind == Kind::ArrayOfTables) return nullptr;
        t = it->table.get();
    }
    return nullptr;
}

Table* Index::find_table(const Path& path) const {
    if (path.empty()) return root_.get();
    Item* it = find(path);
    if (!it || !it->table || it->kind == Kind::ArrayOfTables) return nullptr;
    return it->table.get();
}

Value node_value(const ValueNode& v) {
    switch (v.type) {
    case ValueType::String: return Value::string(v.str);
    case ValueType::Integer: return Value::integer(v.integer);
    case ValueType::Float: return Value::floating(v.floating);
    case ValueType::Boolean: return Value::boolean(v.boolean);
    case ValueType::OffsetDateTime: return Value::datetime({Datetime::Type::OffsetDateTime, v.raw});
    case ValueType::LocalDateTime: return Value::datetime({Datetime::Type::LocalDateTime, v.raw});
    case ValueType::LocalDate: return Value::datetime({Datetime::Type::LocalDate, v.raw});
    case ValueType::LocalTime: return Value::datetime({Datetime::Type::LocalTime, v.raw});
    case ValueType::Array: {
        Value::Array items;
        items.reserve(v.children.size());
        for (const auto& c : v.children) items.push_back(node_value(*c));
        return Value::array(std::move(items));
    }
    case ValueType::InlineTable: {
        Item scratch;
        Index::build_inline(scratch, const_cast<ValueNode&>(v), {});
        return table_value(*scratch.table);
    }
    }
    return {};
}

Value table_value(const Table& t) {
    Value::Table entries;
    entries.reserve(t.order.size());
    for (const auto& k : t.order) entries.emplace_back(k, item_value(*t.find(k)));
    return Value::table(std::move(entries));
}

Value item_value(const Item& it) {
    switch (it.kind) {
    case Kind::Value: return node_value(*it.value);
    case Kind::ArrayOfTables: {
        Value::Array items;
        for (const auto& e : it.elements) items.push_back(table_value(*e));
        return Value::array(std::move(items));
    }
    default: return table_value(*it.table);
    }
}

}  // namespace vv::toml::detail
