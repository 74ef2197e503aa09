#include "toml/document.h"

#include <fmt/format.h>

#include "toml/impl.h"

namespace vv::toml {

using namespace detail;

Result<std::unique_ptr<Document::Impl>> Document::Impl::parse(std::string_view text) {
    auto syn = parse_syntax(text);
    if (!syn) return std::unexpected(syn.error());
    auto impl = std::make_unique<Impl>();
    impl->syntax = std::move(*syn);
    try {
        impl->index = Index::build(impl->syntax);
    } catch (const Failure& f) {
        return fail(fmt::format("{}: {}", position_text(text, f.pos), f.message));
    }
    impl->nl = detect_newline(text);
    return impl;
}

std::unique_ptr<Document::Impl> Document::Impl::empty() { return std::move(*parse("")); }

Document::Document() : impl_(Impl::empty()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Document::Document(const Document& o) {
    auto copy = Impl::parse(o.print());
    impl_ = copy ? std::move(*copy) : Impl::empty();
    impl_->nl = o.impl_->nl;
}

Document& Document::operator=(const Document& o) {
    if (this != &o) *this = Document(o);
    return *this;
}

Result<Document> Document::parse(std::string_view text) {
    auto impl = Impl::parse(text);
    if (!impl) return std::unexpected(impl.error());
    Document d;
    d.impl_ = std::move(*impl);
    return d;
}

std::string Document::print() const { return detail::print(impl_->syntax); }

std::optional<Kind> Document::kind(const Path& path) const {
    if (path.empty()) return Kind::Table;
    if (Item* it = impl_->index.find(path)) return it->kind;
    return std::nullopt;
}

std::optional<Value> Document::get(const Path& path) const {
    if (path.empty()) return table_value(impl_->index.root());
    if (Item* it = impl_->index.find(path)) return item_value(*it);
    return std::nullopt;
}

std::optional<std::string> Document::get_string(const Path& path) const {
    Item* it = impl_->index.find(path);
    if (it && it->kind == Kind::Value && it->value->type == ValueType::String) return it->value->str;
    return std::nullopt;
}

std::optional<bool> Document::get_bool(const Path& path) const {
    Item* it = impl_->index.find(path);
    if (it && it->kind == Kind::Value && it->value->type == ValueType::Boolean) return it->value->boolean;
    return std::nullopt;
}

std::vector<std::string> Document::keys(const Path& path) const {
    const Table* t = impl_->index.find_table(path);
    if (!t) return {};
    return {t->order.begin(), t->order.end()};
}

Status Document::set(const Path& path, const Value& value, NewTables tables) {
    auto text = render(value);
    if (!text) return std::unexpected(text.error());
    auto node = parse_value_text(*text);
    if (!node) return fail(fmt::format("the value does not form valid TOML: {}", node.error().message()));
    return impl_->set(path, std::move(*node), tables);
}

bool Document::remove(const Path& path) { return impl_->remove(path, true); }
Result<Kind> Document::ensure_table(const Path& path) { return impl_->ensure_table(path); }
Status Document::make_standard(const Path& path) { return impl_->make_standard(path); }
Status Document::rename(const Path& path, std::string_view new_key) { return impl_->rename(path, new_key); }

Status Document::copy_from(const Document& src, const Path& from, const Path& to) {
    if (&src == this) {
        Document snapshot(src);
        return impl_->copy_from(*snapshot.impl_, from, to);
    }
    return impl_->copy_from(*src.impl_, from, to);
}

}  // namespace vv::toml
