#include "toml/config_text.h"

#include <algorithm>
#include <set>
#include <vector>


#include "common/text.h"

namespace vv::toml {

// ---- lines of a configuration text ------------------------------------------------

namespace {

// What is open at the end of a line.
struct ScanState {
    enum class Str { None, Basic, Literal, MlBasic, MlLiteral };
    Str str = Str::None;
    int depth = 0;  // open arrays and inline tables of a value
};

std::size_t quote_run(std::string_view s, std::size_t i, char q) {
    std::size_t n = 0;
    while (i + n < s.size() && s[i + n] == q) ++n;
    return n;
}

// Scans a value (or the rest of one) from `i` to the end of the line. Returns
// where a comment begins on the line, or npos.
std::size_t scan_value(std::string_view s, std::size_t i, ScanState& st) {
    using Str = ScanState::Str;
    while (i < s.size()) {
        char c = s[i];
        switch (st.str) {
            case Str::MlBasic:
                if (c == '\\') {
                    i += 2;
                } else if (c == '"') {
                    std::size_t run = quote_run(s, i, '"');
                    if (run >= 3) st.str = Str::None;
                    i += run;
                } else {
                    ++i;
                }
                continue;
            case Str::MlLiteral:
                if (c == '\'') {
                    std::size_t run = quote_run(s, i, '\'');
                    if (run >= 3) st.str = Str::None;
                    i += run;
                } else {
                    ++i;
                }
                continue;
            case Str::Basic:
                if (c == '\\') {
                    i += 2;
                } else {
                    if (c == '"') st.str = Str::None;
                    ++i;
                }
                continue;
            case Str::Literal:
                if (c == '\'') st.str = Str::None;
                ++i;
                continue;
            case Str::None: break;
        }
        if (c == '#') return i;  // a comment runs to the end of the line
        if (c == '"' || c == '\'') {
            std::size_t run = quote_run(s, i, c);
            if (run >= 3) {
                st.str = c == '"' ? Str::MlBasic : Str::MlLiteral;
                i += 3;
            } else if (run == 2) {
                i += 2;  // an empty string
            } else {
                st.str = c == '"' ? Str::Basic : Str::Literal;
                ++i;
            }
            continue;
        }
        if (c == '[' || c == '{') ++st.depth;
        if ((c == ']' || c == '}') && st.depth > 0) --st.depth;
        ++i;
    }
    // Single-line strings cannot continue on the next line.
    if (st.str == Str::Basic || st.str == Str::Literal) st.str = Str::None;
    return std::string_view::npos;
}

// Skips a quoted key part starting at s[i]; returns the index after it.
std::size_t skip_quoted(std::string_view s, std::size_t i) {
    char q = s[i++];
    while (i < s.size()) {
        if (q == '"' && s[i] == '\\') {
            i += 2;
            continue;
        }
        if (s[i++] == q) break;
    }
    return i;
}

// The end (exclusive) of the header starting at s[i] == '[', or npos.
std::size_t header_end(std::string_view s, std::size_t i) {
    bool array = i + 1 < s.size() && s[i + 1] == '[';
    i += array ? 2 : 1;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"' || c == '\'') {
            i = skip_quoted(s, i);
            continue;
        }
        if (c == ']') {
            if (!array) return i + 1;
            if (i + 1 < s.size() && s[i + 1] == ']') return i + 2;
            return std::string_view::npos;
        }
        if (c == '#' || c == '[') return std::string_view::npos;
        ++i;
    }
    return std::string_view::npos;
}

// The position of the "=" that ends a key, outside quoted key parts, or npos.
std::size_t key_end(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        char c = s[i];
        if (c == '"' || c == '\'') {
            i = skip_quoted(s, i);
            continue;
        }
        if (c == '=') return i;
        if (c == '#') return std::string_view::npos;
        ++i;
    }
    return std::string_view::npos;
}

std::string join_lines(const std::vector<std::string_view>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

std::vector<ConfigLine> scan_lines(std::string_view text) {
    std::vector<ConfigLine> out;
    ScanState st;
    for (std::string_view line : text::split_lines(text)) {
        ConfigLine cl;
        cl.text = line;
        cl.structural = st.str == ScanState::Str::None && st.depth == 0;
        if (!cl.structural) {
            scan_value(line, 0, st);
            out.push_back(cl);
            continue;
        }
        std::size_t first = 0;
        while (first < line.size() && (line[first] == ' ' || line[first] == '\t')) ++first;
        if (first == line.size() || line[first] == '#') {
            out.push_back(cl);
            continue;
        }
        if (line[first] == '[') {
            std::size_t end = header_end(line, first);
            if (end != std::string_view::npos) {
                cl.header = true;
                cl.name = line.substr(first, end - first);
            }
            out.push_back(cl);
            continue;
        }
        std::size_t eq = key_end(line, first);
        if (eq != std::string_view::npos) {
            cl.name = text::trim(line.substr(0, eq));
            scan_value(line, eq + 1, st);
        }
        out.push_back(cl);
    }
    return out;
}

std::string_view leading_comment_block(std::string_view text) {
    std::size_t end = 0;
    bool comment = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text::trim(text.substr(at, next - at));
        if (!line.empty() && line.front() != '#') break;
        comment = comment || !line.empty();
        end = next;
        at = next;
    }
    return comment ? text.substr(0, end) : std::string_view();
}

std::string_view line_trailing_comment(std::string_view line) {
    std::size_t first = 0;
    while (first < line.size() && (line[first] == ' ' || line[first] == '\t')) ++first;
    if (first == line.size() || line[first] == '#' || line[first] == '[') return {};
    std::size_t eq = key_end(line, first);
    if (eq == std::string_view::npos) return {};
    ScanState st;
    std::size_t hash = scan_value(line, eq + 1, st);
    if (hash == std::string_view::npos || st.str != ScanState::Str::None || st.depth != 0) return {};
    std::size_t start = hash;
    while (start > eq + 1 && (line[start - 1] == ' ' || line[start - 1] == '\t')) --start;
    std::string_view comment = line.substr(start);
    if (!comment.empty() && comment.back() == '\r') comment.remove_suffix(1);
    return comment;
}

std::string_view line_end_of(std::string_view text) {
    std::size_t nl = text.find('\n');
    return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

std::string with_line_ends(std::string_view text, std::string_view line_end) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        std::size_t stop = nl > at && text[nl - 1] == '\r' ? nl - 1 : nl;
        out.append(text.substr(at, stop - at));
        out.append(line_end);
        at = nl + 1;
    }
    return out;
}

std::string text_with_newline(std::string_view text) {
    std::string_view t = text::trim(text);
    if (t.empty()) return {};
    std::string out(t);
    if (out.back() != '\n') out += '\n';
    return out;
}

std::string normalize_config_text(std::string_view text) {
    std::set<std::string_view> keys, headers;
    bool top = true, skipping_table = false, dropping_value = false;
    std::vector<std::string_view> kept;
    for (const ConfigLine& line : scan_lines(text)) {
        if (line.header) {
            top = false;
            dropping_value = false;
            // Each array-of-tables header adds an element: never a repeat.
            bool array = line.name.starts_with("[[");
            if (!array && headers.count(line.name)) {
                skipping_table = true;
                continue;
            }
            if (!array) headers.insert(line.name);
            skipping_table = false;
            kept.push_back(line.text);
            continue;
        }
        if (skipping_table) continue;
        if (!line.structural) {
            if (!dropping_value) kept.push_back(line.text);
            continue;
        }
        dropping_value = false;
        if (top && !line.name.empty() && line.name.find('.') == std::string_view::npos) {
            if (keys.count(line.name)) {
                dropping_value = true;
                continue;
            }
            keys.insert(line.name);
        }
        kept.push_back(line.text);
    }
    return text_with_newline(join_lines(kept));
}

std::string remove_top_level_key(std::string_view text, std::string_view key) {
    bool top = true, dropping_value = false;
    std::vector<std::string_view> kept;
    for (const ConfigLine& line : scan_lines(text)) {
        if (line.header) top = false;
        if (!top) {
            kept.push_back(line.text);
            continue;
        }
        if (!line.structural) {
            if (!dropping_value) kept.push_back(line.text);
            continue;
        }
        dropping_value = !line.name.empty() && line.name == key;
        if (!dropping_value) kept.push_back(line.text);
    }
    std::string out = join_lines(kept);
    if (!out.empty() && !text.empty() && text.back() == '\n') out += '\n';
    return out;
}

std::optional<std::string> top_level_value(std::string_view text, std::string_view key) {
    for (const ConfigLine& line : scan_lines(text)) {
        if (line.header) return std::nullopt;
        if (!line.structural || line.name != key) continue;
        std::size_t eq = line.text.find('=', static_cast<std::size_t>(line.name.data() - line.text.data()) +
                                                 line.name.size());
        if (eq == std::string_view::npos) continue;
        return std::string(line.text.substr(eq + 1));
    }
    return std::nullopt;
}

// ---- reading configuration texts (TOML) ---------------------------------------------

std::string_view strip_boms(std::string_view text) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

namespace {

std::optional<std::string> trimmed_string(const Value* n) {
    if (!n) return std::nullopt;
    const auto* s = n->as_string();
    if (!s) return std::nullopt;
    std::string_view t = text::trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

// Read with our editor, which follows TOML 1.0 as Codex does (toml++, for one,
// drops a U+FEFF after a line-ending backslash, which would hand the helper
// another key or address than Codex reads).
std::optional<Value> parse_config_text(std::string_view text) {
    std::string_view rest = strip_boms(text);
    if (text::is_blank(rest)) return Value::table({});
    auto doc = Document::parse(rest);
    if (!doc) return std::nullopt;
    return doc->get({});
}

const Value* table_entry(const Value& table, std::string_view key) {
    const Value* e = table.find(key);
    return e && e->as_table() ? e : nullptr;
}

std::optional<std::string> model_provider_of(const Value& doc) { return trimmed_string(doc.find("model_provider")); }

std::optional<std::string> provider_base_url_of(const Value& doc) {
    const Value* providers = table_entry(doc, "model_providers");
    if (!providers) return std::nullopt;
    if (auto id = model_provider_of(doc)) {
        if (const Value* entry = table_entry(*providers, *id))
            if (auto url = trimmed_string(entry->find("base_url"))) return url;
    }
    // Else the first provider, by name, that has one.
    std::vector<const std::pair<std::string, Value>*> by_name;
    for (const auto& e : *providers->as_table()) by_name.push_back(&e);
    std::sort(by_name.begin(), by_name.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* e : by_name) {
        if (e->second.as_table())
            if (auto url = trimmed_string(e->second.find("base_url"))) return url;
    }
    return std::nullopt;
}

// The top-level openai_base_url when present, else base_url, as written when
// it is a non-blank string.
std::optional<std::string> shorthand_base_url(const Value& doc) {
    const Value* n = doc.find("openai_base_url");
    if (!n) n = doc.find("base_url");
    if (!n || !n->as_string()) return std::nullopt;
    const std::string& s = *n->as_string();
    if (text::is_blank(s)) return std::nullopt;
    return s;
}

std::optional<std::string> text_bearer_token(std::string_view text) {
    auto doc = parse_config_text(text);
    if (!doc) return std::nullopt;
    auto id = model_provider_of(*doc);
    if (!id) return std::nullopt;
    // Standard, dotted and inline tables read alike.
    const Value* providers = table_entry(*doc, "model_providers");
    if (!providers) return std::nullopt;
    const Value* entry = table_entry(*providers, *id);
    if (!entry) return std::nullopt;
    return trimmed_string(entry->find("experimental_bearer_token"));
}

bool names_model_provider(std::string_view text) {
    auto doc = parse_config_text(text);
    return doc && model_provider_of(*doc).has_value();
}

}  // namespace vv::toml
