#include "proxy/body_text.h"

#include <algorithm>
#include <iterator>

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

std::optional<TextEntry> json_text_next_entry(std::string_view t, std::size_t& i, bool object) {
    for (;;) {
        i = json_text_skip_space(t, i);
        if (t[i] == '}' || t[i] == ']') {
            ++i;
            return std::nullopt;
        }
        if (t[i] != ',') break;
        ++i;
    }
    TextEntry entry;
    if (object) {
        const std::size_t key_end = json_text_value_end(t, i);
        entry.key = t.substr(i + 1, key_end - i - 2);
        i = json_text_skip_space(t, key_end) + 1;  // past the colon
        i = json_text_skip_space(t, i);
    }
    entry.value = i;
    return entry;
}

namespace {

// Whether a key as the walk gives it (the text between its quotes) names `name`.
bool key_is(std::string_view raw, std::string_view name) {
    if (raw.find('\\') == std::string_view::npos) return raw == name;
    return json_text_string(std::string_view(raw.data() - 1, raw.size() + 2)) == name;
}

// The compaction rule, on the "input" array that starts at `at`: an item that
// is an object whose last "type" member is the string "compaction_trigger".
// Each item is walked once; the array's end is returned.
std::size_t walk_input(std::string_view t, std::size_t at, bool& compaction) {
    std::size_t i = at + 1;
    while (auto item = json_text_next_entry(t, i, false)) {
        if (compaction || t[item->value] != '{') {
            i = json_text_value_end(t, item->value);
            continue;
        }
        bool trigger = false;
        i = json_text_entries(t, item->value, [&](std::string_view key, std::size_t b, std::size_t e) {
            if (key_is(key, "type")) trigger = json_text_string_is(t.substr(b, e - b), "compaction_trigger");
        });
        if (trigger) compaction = true;
    }
    return i;
}

std::optional<std::string> first_conversation(const std::optional<std::string> (&keys)[std::size(kConversationKeys)]) {
    for (const auto& c : keys) {
        if (!c) continue;
        std::string_view trimmed = text::trim(*c);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

// The facts of a checked body from its top-level members: only the "input"
// array is entered (for the compaction rule), each of its items once.
std::optional<BodyFacts> facts_of(std::string_view t, const json::ObjectMembers& members) {
    // A key written with an escape, or a second time: read as a tree.
    if (members.escaped_keys || members.first_repeat) return std::nullopt;
    BodyFacts f;
    constexpr std::size_t kConversations = std::size(kConversationKeys);
    std::optional<std::string> conversation_keys[kConversations];
    for (const json::ObjectMember& m : members.members) {
        const std::string_view key = m.key;
        const std::size_t b = m.value.begin;
        if (key == "input" && t[b] == '[') {
            walk_input(t, b, f.compaction);
            continue;
        }
        const std::string_view v = m.value.of(t);
        if (key == "stream") {
            f.stream = v == "true";
        } else if (key == "model") {
            f.model_spans.emplace_back(b, m.value.end);
            f.model = v.front() == '"' ? json_text_string(v) : std::string();
        } else if (v.front() == '"') {
            const auto named = std::find(std::begin(kConversationKeys), std::end(kConversationKeys), key);
            if (named != std::end(kConversationKeys))
                conversation_keys[named - std::begin(kConversationKeys)] = json_text_string(v);
        }
    }
    f.conversation = first_conversation(conversation_keys);
    return f;
}

}  // namespace

std::optional<BodyFacts> body_text_facts(const helper::SharedBody& body) {
    const std::string_view text = body.view();
    // A body the helper checked comes with its members; any other is checked here.
    if (body.members) return facts_of(text, *body.members);
    auto members = json::object_members(text);
    if (!members) return std::nullopt;
    return facts_of(text, *members);
}

bool body_text_compaction(std::string_view t) {
    std::size_t at = json_text_skip_space(t, 0);
    if (at >= t.size() || t[at] != '{') return false;
    std::optional<std::size_t> input;  // the last "input" member counts
    json_text_entries(t, at, [&](std::string_view key, std::size_t b, std::size_t) {
        if (key_is(key, "input")) input = b;
    });
    bool compaction = false;
    if (input && t[*input] == '[') walk_input(t, *input, compaction);
    return compaction;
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
