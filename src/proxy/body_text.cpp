#include "proxy/body_text.h"

#include <algorithm>
#include <iterator>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/text.h"

namespace vv::proxy {

namespace {

// The compaction rule, on the text of an "input" array: an item that is an
// object whose last "type" member is the string "compaction_trigger".
bool input_asks_compaction(std::string_view input) {
    json::TextScanner s(input);
    if (!s.enter_array()) return false;
    while (s.next_element()) {
        if (s.peek() != json::TextKind::Object) {
            s.skip();
            continue;
        }
        bool trigger = false;
        s.enter_object();
        while (auto key = s.next_key()) {
            if (key->text == "type")
                trigger = s.string_is("compaction_trigger");
            else
                s.skip();
        }
        if (trigger) return s.ok();
    }
    return false;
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
// array is entered (for the compaction rule), as far as the first item that asks for one.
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
            f.compaction = input_asks_compaction(m.value.of(t));
            continue;
        }
        const std::string_view v = m.value.of(t);
        if (key == "stream") {
            f.stream = v == "true";
        } else if (key == "model") {
            f.model_spans.emplace_back(b, m.value.end);
            f.model = v.front() == '"' ? json::string_text(v).value_or(std::string()) : std::string();
        } else if (v.front() == '"') {
            const auto named = std::find(std::begin(kConversationKeys), std::end(kConversationKeys), key);
            if (named != std::end(kConversationKeys))
                conversation_keys[named - std::begin(kConversationKeys)] = json::string_text(v);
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
    json::TextScanner s(t);
    if (s.peek() != json::TextKind::Object || !s.enter_object()) return false;
    std::optional<json::TextSpan> input;  // the last "input" member counts
    while (auto key = s.next_key()) {
        const bool named = key->text == "input";
        auto value = s.skip();
        if (named) input = value;
    }
    return s.ok() && input && t[input->begin] == '[' && input_asks_compaction(input->of(t));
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
        const std::size_t open = t.find_first_not_of(json::kWhiteSpace) + 1;
        const bool empty = t[t.find_first_not_of(json::kWhiteSpace, open)] == '}';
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
