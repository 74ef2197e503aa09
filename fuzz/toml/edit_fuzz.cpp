// Random edits on random documents. The input is a TOML text, optionally
// followed by a NUL byte and the bytes that choose the edits (without one, the
// text's own bytes choose). After every edit the printed text must parse,
// toml++ must read it to the same data, a fresh parse must see the same tables
// of the same kinds, the edited key must hold what the edit intended, and a
// refused edit must leave the text as it was. The edited key is compared as
// TOML data: a table's keys are a set.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "toml/compare.h"
#include "toml/document.h"

namespace {

using namespace vv::toml;

std::string g_input;

[[noreturn]] void fault(const char* what, const std::string& detail, const std::string& text) {
    std::fprintf(stderr, "FAULT: %s\n%s\n--- document now ---\n%s\n--- input (%zu bytes) ---\n", what, detail.c_str(),
                 text.c_str(), g_input.size());
    std::fwrite(g_input.data(), 1, g_input.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

struct Choices {
    std::string_view bytes;
    std::size_t i = 0;
    unsigned next() { return bytes.empty() ? 0 : static_cast<unsigned char>(bytes[i++ % bytes.size()]); }
};

const char* const kKeys[] = {"a", "model", "model_providers", "x y", "a.b", "", "\xC3\xA9", "base_url", "k-1", "\"q\"", "1"};
const char* const kStrings[] = {"v", "line\nbreak", "quote\" and \\", "tab\t", "\x01", "[x]\n[y]", "'''", "\"\"\""};

std::string pick_key(Choices& c) { return kKeys[c.next() % (sizeof kKeys / sizeof *kKeys)]; }

Value pick_value(Choices& c, int depth) {
    switch (c.next() % (depth > 2 ? 4 : 6)) {
    case 0: return Value::string(kStrings[c.next() % (sizeof kStrings / sizeof *kStrings)]);
    case 1: {
        const std::int64_t ints[] = {0, -1, 42, INT64_MIN, INT64_MAX};
        return Value::integer(ints[c.next() % 5]);
    }
    case 2: {
        const double fs[] = {0.5, -0.0, 1e300, 3.0, INFINITY, -INFINITY, NAN, 1e-300};
        return Value::floating(fs[c.next() % 8]);
    }
    case 3: return Value::boolean(c.next() % 2);
    case 4: {
        Value::Array a;
        for (unsigned n = c.next() % 4; n > 0; --n) a.push_back(pick_value(c, depth + 1));
        return Value::array(std::move(a));
    }
    default: {
        Value::Table t;
        for (unsigned n = c.next() % 4; n > 0; --n) {
            std::string k = pick_key(c);
            bool dup = false;
            for (const auto& [have, v] : t) dup = dup || have == k;
            if (!dup) t.emplace_back(k, pick_value(c, depth + 1));
        }
        return Value::table(std::move(t));
    }
    }
}

// A path to something in the document (or the root), walking its keys.
Path pick_path(const Document& d, Choices& c) {
    Path p;
    for (int depth = 0; depth < 6; ++depth) {
        auto keys = d.keys(p);
        if (keys.empty()) break;
        p.push_back(keys[c.next() % keys.size()]);
        auto k = d.kind(p);
        if (!k || !is_table_like(*k) || c.next() % 3 == 0) break;
    }
    return p;
}

void check(const Document& d, const char* op) {
    std::string text = d.print();
    auto fresh = Document::parse(text);
    if (!fresh) fault("an edit produced a text the editor refuses", std::string(op) + ": " + fresh.error().message(), text);
    auto s = testing::structure_difference(d, *fresh);
    if (!s.empty()) fault("the edited document and a fresh parse disagree", std::string(op) + ": " + s, text);
    if (!(d.get({}) == fresh->get({}))) fault("the edited document and a fresh parse hold other data", op, text);
    std::string err;
    auto tpp = testing::tpp_parse(text, &err);
    if (!tpp && testing::tpp_own_limit(err)) return;
    if (!tpp) fault("toml++ refuses an edited text", std::string(op) + ": " + err, text);
    auto diff = testing::difference_from_tpp(text, *tpp, *d.get({}));
    if (!diff.empty()) fault("toml++ reads other data from an edited text", std::string(op) + ": " + diff, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    g_input.assign(reinterpret_cast<const char*>(data), size);
    std::string_view all(g_input);
    std::size_t nul = all.find('\0');
    std::string_view text = nul == std::string_view::npos ? all : all.substr(0, nul);
    Choices c{nul == std::string_view::npos ? all : all.substr(nul + 1)};
    auto parsed = Document::parse(text);
    if (!parsed) return 0;
    Document doc = std::move(*parsed);
    static const Document other = *Document::parse(
        "k = 1\n[t]\nx = \"y\"  # c\n[t.u]\nz = [1, 2]\n[[arr]]\nn = 1\n[d]\ne.f = true\ng = { h = 1 }\n");
    for (int step = 0; step < 6; ++step) {
        std::string before = doc.print();
        unsigned op = c.next() % 7;
        const char* name = "";
        bool ok = false;
        switch (op) {
        case 0: {
            name = "set";
            Path p = pick_path(doc, c);
            if (p.empty() || c.next() % 2) p.push_back(pick_key(c));
            if (c.next() % 4 == 0) p.push_back(pick_key(c));
            Value v = pick_value(c, 0);
            NewTables t = c.next() % 2 ? NewTables::Inline : NewTables::Standard;
            ok = doc.set(p, v, t).has_value();
            if (ok && !testing::same_data(doc.get(p), v)) fault("set did not store the value", "", doc.print());
            break;
        }
        case 1: {
            name = "remove";
            Path p = pick_path(doc, c);
            ok = doc.remove(p);
            if (ok && doc.contains(p)) fault("remove left the key", "", doc.print());
            break;
        }
        case 2: {
            name = "ensure_table";
            Path p = pick_path(doc, c);
            for (unsigned n = c.next() % 3; n > 0; --n) p.push_back(pick_key(c));
            auto k = doc.ensure_table(p);
            ok = k.has_value();
            if (ok && (!doc.kind(p) || !is_table_like(*doc.kind(p)))) fault("ensure_table made no table", "", doc.print());
            break;
        }
        case 3: {
            name = "make_standard";
            Path p = pick_path(doc, c);
            std::optional<Value> v = doc.get(p);
            ok = doc.make_standard(p).has_value();
            if (ok && (doc.kind(p) != Kind::Table || !testing::same_data(doc.get(p), v)))
                fault("make_standard changed the data", "", doc.print());
            break;
        }
        case 4: {
            name = "rename";
            Path p = pick_path(doc, c);
            std::optional<Value> v = doc.get(p);
            std::string k = pick_key(c);
            ok = doc.rename(p, k).has_value();
            if (ok && !p.empty()) {
                p.back() = k;
                if (!testing::same_data(doc.get(p), v)) fault("rename changed the data", "", doc.print());
            }
            break;
        }
        default: {
            name = "copy_from";
            const Document& src = op == 5 ? doc : other;
            Path from = pick_path(src, c);
            std::optional<Value> v = src.get(from);
            Path to = pick_path(doc, c);
            if (!to.empty() && c.next() % 2) to.pop_back();
            to.push_back(pick_key(c));
            ok = doc.copy_from(src, from, to).has_value();
            if (ok && !testing::same_data(doc.get(to), v)) fault("copy_from did not copy the data", "", doc.print());
            break;
        }
        }
        if (!ok && doc.print() != before) fault("a refused edit changed the text", name, doc.print());
        check(doc, name);
    }
    return 0;
}
