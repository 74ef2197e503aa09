#include "proxy/body_text.h"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <unordered_set>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/text.h"

namespace vv::proxy {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::size_t json_text_skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && is_json_space(t[i])) ++i;
    return i;
}

std::size_t json_text_value_end(std::string_view t, std::size_t i) {
    if (t[i] == '"') {
        // The next quote not escaped by an odd run of backslashes.
        for (std::size_t from = i + 1;;) {
            std::size_t quote = t.find('"', from);
            if (quote == std::string_view::npos) return t.size();
            std::size_t run = quote;
            while (t[run - 1] == '\\') --run;
            if ((quote - run) % 2 == 0) return quote + 1;
            from = quote + 1;
        }
    }
    if (t[i] == '{' || t[i] == '[') {
        std::size_t depth = 0;
        for (; i < t.size(); ++i) {
            char c = t[i];
            if (c == '"') {
                i = json_text_value_end(t, i) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return t.size();
    }
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !is_json_space(t[i])) ++i;
    return i;
}

std::string json_text_string(std::string_view value) {
    if (value.find('\\') == std::string_view::npos) return std::string(value.substr(1, value.size() - 2));
    Json v = json::parse_or_null(value);
    return v.is_string() ? v.get<std::string>() : std::string();
}

bool json_text_string_is(std::string_view value, std::string_view want) {
    if (value.empty() || value.front() != '"') return false;
    if (value.find('\\') == std::string_view::npos) return value.substr(1, value.size() - 2) == want;
    return json_text_string(value) == want;
}

namespace {

// The walk of json_text_entries, refused (false) when a key has an escape:
// then the text is read as a tree instead.
template <class F>
bool for_each_entry(std::string_view t, std::size_t at, F&& f) {
    bool simple = true;
    json_text_entries(t, at, [&](std::string_view key, std::size_t b, std::size_t e) {
        if (key.find('\\') != std::string_view::npos) return simple = false;
        if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view, std::size_t, std::size_t>, bool>) {
            return f(key, b, e);
        } else {
            f(key, b, e);
            return true;
        }
    });
    return simple;
}

std::optional<std::string> first_conversation(const std::optional<std::string> (&keys)[std::size(kConversationKeys)]) {
    for (const auto& c : keys) {
        if (!c) continue;
        std::string_view trimmed = text::trim(*c);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::optional<BodyFacts> facts_of(std::string_view t) {
    std::size_t at = json_text_skip_space(t, 0);
    if (at >= t.size() || t[at] != '{') return std::nullopt;
    BodyFacts f;
    // The keys seen, hashed: a body of many members costs time linear in them.
    std::unordered_set<std::string_view> keys;
    bool repeated = false;
    constexpr std::size_t kConversations = std::size(kConversationKeys);
    std::optional<std::string> conversation_keys[kConversations];
    bool simple = for_each_entry(t, at, [&](std::string_view key, std::size_t b, std::size_t e) {
        if (!keys.insert(key).second) repeated = true;
        std::string_view v = t.substr(b, e - b);
        if (key == "stream") f.stream = v == "true";
        if (key == "model") {
            f.model_spans.emplace_back(b, e);
            f.model = v.front() == '"' ? json_text_string(v) : std::string();
        }
        for (std::size_t k = 0; k < kConversations; ++k)
            if (key == kConversationKeys[k] && v.front() == '"') conversation_keys[k] = json_text_string(v);
        if (key == "input" && v.front() == '[') {
            (void)for_each_entry(t, b, [&](std::string_view, std::size_t ib, std::size_t) {
                if (t[ib] != '{') return;
                // An item's type, usually its first member, ends its scan.
                (void)for_each_entry(t, ib, [&](std::string_view item_key, std::size_t vb, std::size_t ve) {
                    if (item_key != "type") return true;
                    std::string_view type = t.substr(vb, ve - vb);
                    if (type.front() == '"' && json_text_string(type) == "compaction_trigger") f.compaction = true;
                    return false;
                });
            });
        }
    });
    if (!simple || repeated) return std::nullopt;
    f.conversation = first_conversation(conversation_keys);
    return f;
}

// The input items' types, read as the scan passes them: an item's first
// "type" member is read, the rest of the item checked and skipped.
void scan_input_types(json::TextScanner& s, BodyFacts& f) {
    s.enter_array();
    while (s.next_element()) {
        if (s.peek() != json::TextKind::Object) {
            s.skip();
            continue;
        }
        s.enter_object();
        bool looked = false;
        while (auto key = s.next_key()) {
            // An escaped key ends the search, as the walk of a checked body does.
            if (!looked && !key->escaped && key->text == "type" && s.peek() == json::TextKind::String) {
                if (auto type = s.string(); type && type->text == "compaction_trigger") f.compaction = true;
                looked = true;
                continue;
            }
            looked = looked || key->escaped || key->text == "type";
            s.skip();
        }
    }
}

// The facts of a body not checked before, in the one pass that checks it.
std::optional<BodyFacts> facts_scanned(std::string_view t) {
    json::TextScanner s(t);
    if (!s.enter_object()) return std::nullopt;
    BodyFacts f;
    json::KeySet keys;
    bool plain = true;
    std::optional<std::string> conversation_keys[std::size(kConversationKeys)];
    while (auto key = s.next_key()) {
        plain = plain && !key->escaped && keys.insert(*key);
        const json::TextKind kind = s.peek();
        const auto conversation = std::find(std::begin(kConversationKeys), std::end(kConversationKeys), key->text);
        if (key->text == "input" && kind == json::TextKind::Array) {
            scan_input_types(s, f);
        } else if (key->text == "model" || conversation != std::end(kConversationKeys)) {
            std::optional<std::string> string;
            std::optional<json::TextSpan> span;
            if (kind == json::TextKind::String) {
                if (auto v = s.string()) {
                    string = std::string(v->text);
                    span = v->token;
                }
            } else {
                span = s.skip();
            }
            if (!span) break;
            if (key->text == "model") {
                f.model_spans.emplace_back(span->begin, span->end);
                f.model = string.value_or(std::string());
            } else if (string) {
                conversation_keys[conversation - std::begin(kConversationKeys)] = std::move(string);
            }
        } else {
            auto span = s.skip();
            if (key->text == "stream") f.stream = span && span->of(t) == "true";
        }
    }
    if (!s.finish() || !plain) return std::nullopt;
    f.conversation = first_conversation(conversation_keys);
    return f;
}

}  // namespace

std::optional<BodyFacts> body_text_facts(const helper::SharedBody& body) {
    const std::string_view text = body.view();
    // A body the helper checked is only walked; any other is checked by the
    // scan that reads its facts.
    if (body.checked_json_object) return facts_of(text);
    return facts_scanned(text);
}

// The body text with every top-level "model" value replaced (or, without
// one, the member added first).
std::string body_text_with_model(std::string_view t, const std::vector<std::pair<std::size_t, std::size_t>>& spans,
                            const std::string& model) {
    std::string value;
    // Bytes that are not UTF-8 are written replaced, as the tree's writer does.
    if (!json::append_string(value, model)) (void)json::append_string(value, text::lossy_utf8(model));
    std::string out;
    out.reserve(t.size() + value.size() + 10);
    if (spans.empty()) {
        std::size_t open = json_text_skip_space(t, 0) + 1;
        const bool empty = t[json_text_skip_space(t, open)] == '}';
        out.append(t.substr(0, open));
        out.append("\"model\":");
        out.append(value);
        if (!empty) out.push_back(',');
        out.append(t.substr(open));
        return out;
    }
    std::size_t at = 0;
    for (auto [b, e] : spans) {
        out.append(t.substr(at, b - at));
        out.append(value);
        at = e;
    }
    out.append(t.substr(at));
    return out;
}

void body_text_members(std::string_view text, const std::function<void(std::string_view, std::string_view)>& f) {
    (void)for_each_entry(text, json_text_skip_space(text, 0), [&](std::string_view key, std::size_t b, std::size_t e) {
        f(key, text.substr(b, e - b));
    });
}

void body_text_elements(std::string_view array, const std::function<void(std::string_view)>& f) {
    (void)for_each_entry(array, 0, [&](std::string_view, std::size_t b, std::size_t e) { f(array.substr(b, e - b)); });
}

// The compact text of a tree written into room for about `hint` bytes taken
// at once: a large body written by doubling would hold its old and new copy
// together. Room not written to is never resident.
std::string json_dump_with_room(const Json& tree, std::size_t hint) {
    std::string out;
    out.reserve(hint + hint / 4);
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                              Json::error_handler_t::replace);
    writer.dump(tree, false, false, 0);
    return out;
}


}  // namespace vv::proxy
