// The Messages body rewritten for the relay as text: the few changes go into
// the client's text, and the rest is copied once.
#include "claude/messages_text.h"

#include <algorithm>
#include <deque>
#include <span>
#include <unordered_map>
#include <vector>

#include "claude/request_rewrite.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/text.h"
#include "proxy/body_text.h"

namespace vv::claude {

namespace {

using Member = MessagesText::Member;

// The most a body equal to the one-token probe can take (a routed id is at
// most 512 bytes): a larger body is no probe, and a body this small may be
// read as a tree.
constexpr std::size_t kProbeBodyMost = 4096;

// The member a tree would hold for the key: the last of that name.
const Member* last_member(std::span<const Member> members, std::string_view key) {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key) return &*it;
    return nullptr;
}

std::string_view value_of(std::string_view t, const Member& m) { return t.substr(m.begin, m.end - m.begin); }

// The span of a value inside the text, for a walk by a scanner over it.
json::TextSpan span_of(const Member& m) { return {m.begin, m.end}; }

// The text of the output as views of the client's text and of the few texts
// made for it (held in `made`, which never moves what it holds), joined
// once into room taken at once.
struct Pieces {
    explicit Pieces(std::deque<std::string>& made) : made(&made) {}
    void add(std::string_view v) { parts.push_back(v); }
    void add_made(std::string v) { add(made->emplace_back(std::move(v))); }
    // Before each element of a list: the comma that parts it from the last.
    void next(bool& first) {
        if (!first) add(",");
        first = false;
    }
    std::string joined() const {
        std::size_t size = 0;
        for (auto p : parts) size += p.size();
        std::string out;
        out.reserve(size);
        for (auto p : parts) out.append(p);
        return out;
    }
    std::deque<std::string>* made;
    std::vector<std::string_view> parts;
};

// Reads the object at the scanner whole: whether it is a text block, its
// last "type" the string "text" and its last "text" a string.
bool read_text_block(json::TextScanner& s) {
    bool type = false, text = false;
    s.enter_object();
    while (auto key = s.next_key()) {
        if (key->text == "type") {
            type = s.string_is("text");
        } else {
            if (key->text == "text") text = s.peek() == json::TextKind::String;
            s.skip();
        }
    }
    return type && text;
}

// Adds the text blocks of a system content value (absent or null: none; a
// string: one text block; an array of text blocks: each as written) as
// elements of a list, judged as the tree reading judges them.
Status add_system_blocks(std::string_view t, std::optional<json::TextSpan> value, Pieces& out, bool& first) {
    if (!value) return {};
    const std::string_view v = value->of(t);
    if (v == "null") return {};
    if (v.front() == '"') {
        out.next(first);
        out.add(R"({"type":"text","text":)");
        out.add(v);
        out.add("}");
        return {};
    }
    if (v.front() != '[') return fail("Unsupported system content");
    json::TextScanner s(v);
    s.enter_array();
    while (s.next_element()) {
        const std::size_t b = s.offset();
        if (s.peek() != json::TextKind::Object || !read_text_block(s)) return fail("Unsupported system content");
        out.next(first);
        out.add(v.substr(b, s.offset() - b));
    }
    if (!s.ok()) return fail("Unsupported system content");
    return {};
}

// The user id as the tree reads it (each key once, with its last value),
// with its session replaced; none when it holds none.
std::optional<std::string> user_id_rewritten_as_tree(const std::string& user_id, std::string_view relay_model) {
    Json doc = json::parse_or_null(user_id);
    if (!doc.is_object()) return std::nullopt;
    auto sid = doc.find("session_id");
    if (sid == doc.end() || !sid->is_string() || !uuid_parse_any(sid->get_ref<const std::string&>())) return std::nullopt;
    *sid = claude_upstream_session_id(sid->get_ref<const std::string&>(), relay_model);
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The user id with its session (a UUID inside the JSON object the user id
// holds) replaced by the one derived for the relay; none when it holds none.
std::optional<std::string> user_id_rewritten(const std::string& user_id, std::string_view relay_model) {
    // Most user ids are no JSON object at all: told by their first byte.
    if (json::TextScanner(user_id).peek() != json::TextKind::Object) return std::nullopt;
    // One that is not the scan's JSON (a NUL after the object, which the
    // tree's parse takes for the end of the text) or repeats a key is read as
    // the tree reads it.
    auto members = json::object_members(user_id);
    if (!members || members->first_repeat) return user_id_rewritten_as_tree(user_id, relay_model);
    auto sid = std::find_if(members->members.begin(), members->members.end(),
                            [](const json::ObjectMember& m) { return m.key == "session_id"; });
    if (sid == members->members.end()) return std::nullopt;
    auto sid_text = json::string_text(sid->value.of(user_id));
    if (!sid_text || !uuid_parse_any(*sid_text)) return std::nullopt;
    std::string out = user_id.substr(0, sid->value.begin);
    (void)json::append_string(out, claude_upstream_session_id(*sid_text, relay_model));  // a UUID: always UTF-8
    out.append(user_id, sid->value.end);
    return out;
}

std::string json_string_text(std::string_view value) {
    std::string out;
    // Bytes that are not UTF-8 are written replaced, as the tree's writer does.
    if (!json::append_string(out, value)) (void)json::append_string(out, text::lossy_utf8(value));
    return out;
}

// The edits of one rewrite: each replaces the value between begin and end
// (an insertion has begin == end); the texts made for them live in `made`.
struct TextEdits {
    struct Edit {
        std::size_t begin, end;
        Pieces text;
    };
    TextEdits() { list.reserve(4); }  // model, messages, system, user id: a Pieces& handed out stays valid
    TextEdits(const TextEdits&) = delete;
    Pieces& edit(std::size_t begin, std::size_t end) { return list.emplace_back(Edit{begin, end, Pieces(made)}).text; }

    std::deque<std::string> made;
    std::vector<Edit> list;
};

// Reads the message object at the scanner whole: whether its last "role" is
// the string "system", and the span of its last "content".
bool read_message(json::TextScanner& s, std::optional<json::TextSpan>& content) {
    bool system = false;
    s.enter_object();
    while (auto key = s.next_key()) {
        if (key->text == "role")
            system = s.string_is("system");
        else if (key->text == "content")
            content = s.skip();
        else
            s.skip();
    }
    return system;
}

// System messages move into the top-level system blocks. The turns kept
// between two system messages lie together in the text: each such run is
// handed on as one view of it.
Status move_system_messages(std::string_view t, std::span<const Member> top_members, std::size_t close,
                            TextEdits& edits) {
    const Member* messages = last_member(top_members, "messages");
    if (!messages || t[messages->begin] != '[') return {};
    Pieces moved(edits.made), kept(edits.made);
    bool any_system = false, first_moved = true, first_run = true;
    std::optional<std::pair<std::size_t, std::size_t>> run;
    auto end_run = [&] {
        if (!run) return;
        kept.next(first_run);
        kept.add(t.substr(run->first, run->second - run->first));
        run.reset();
    };
    Status blocks;
    // The turns' offsets in the scan count from the array's first byte.
    const std::size_t at = messages->begin;
    json::TextScanner s(value_of(t, *messages));
    s.enter_array();
    while (s.next_element()) {
        const std::size_t b = at + s.offset();
        std::optional<json::TextSpan> content;
        if (s.peek() == json::TextKind::Object ? read_message(s, content) : (s.skip(), false)) {
            any_system = true;
            end_run();
            if (content) content = json::TextSpan{at + content->begin, at + content->end};
            blocks = add_system_blocks(t, content, moved, first_moved);
            if (!blocks) break;
            continue;
        }
        if (run)
            run->second = at + s.offset();
        else
            run.emplace(b, at + s.offset());
    }
    if (blocks && !s.ok()) return fail("invalid JSON body");
    end_run();
    if (!any_system) return {};
    const Member* top = last_member(top_members, "system");
    Pieces system(edits.made);
    bool first_block = true;
    system.add("[");
    if (auto st = add_system_blocks(t, top ? std::optional(span_of(*top)) : std::nullopt, system, first_block); !st)
        return st;
    if (!blocks) return blocks;
    if (!moved.parts.empty() && !first_block) system.add(",");
    system.parts.insert(system.parts.end(), moved.parts.begin(), moved.parts.end());
    system.add("]");
    Pieces& turns = edits.edit(messages->begin, messages->end);
    turns.add("[");
    turns.parts.insert(turns.parts.end(), kept.parts.begin(), kept.parts.end());
    turns.add("]");
    if (top) {
        edits.edit(top->begin, top->end).parts = std::move(system.parts);
    } else {
        // Added last, as the tree adds a new key.
        Pieces& added = edits.edit(close, close);
        added.add(R"(,"system":)");
        added.parts.insert(added.parts.end(), system.parts.begin(), system.parts.end());
    }
    return {};
}

// The session inside metadata.user_id is derived for the relay.
void derive_user_session(std::string_view t, std::span<const Member> top_members, const std::string& relay_model,
                         TextEdits& edits) {
    const Member* metadata = last_member(top_members, "metadata");
    if (!metadata || t[metadata->begin] != '{') return;
    // The last "user_id", when it is a string: its text, and its span from
    // the object's first byte.
    std::optional<std::pair<std::string, json::TextSpan>> user_id;
    json::TextScanner s(value_of(t, *metadata));
    s.enter_object();
    while (auto key = s.next_key()) {
        if (key->text != "user_id") {
            s.skip();
        } else if (s.peek() != json::TextKind::String) {
            s.skip();
            user_id.reset();
        } else if (auto id = s.string()) {
            user_id.emplace(std::string(id->text), id->token);
        }
    }
    if (!user_id || !s.ok()) return;
    if (auto changed = user_id_rewritten(user_id->first, relay_model)) {
        const std::size_t at = metadata->begin;
        edits.edit(at + user_id->second.begin, at + user_id->second.end).add_made(json_string_text(*changed));
    }
}

// The body with the edits put in: the text as it stands, or, when a
// top-level key repeats, each key once, where it first stood, with its last
// value (edited).
std::string assemble_edited(std::string_view t, std::span<const Member> members, std::size_t open, std::size_t close,
                            bool repeated, TextEdits& edits) {
    std::sort(edits.list.begin(), edits.list.end(),
              [](const TextEdits::Edit& a, const TextEdits::Edit& b) { return a.begin < b.begin; });
    Pieces out(edits.made);
    // The text from `from` to `to` with the edits that lie inside it.
    auto add_edited = [&](std::size_t from, std::size_t to) {
        for (const auto& e : edits.list) {
            if (e.begin < from || e.end > to || (e.begin == e.end && e.begin == to)) continue;
            out.add(t.substr(from, e.begin - from));
            out.parts.insert(out.parts.end(), e.text.parts.begin(), e.text.parts.end());
            from = e.end;
        }
        out.add(t.substr(from, to - from));
    };
    if (!repeated) {
        add_edited(0, close);
    } else {
        out.add(t.substr(0, open + 1));
        // Each key's last place, until the key has been written.
        constexpr std::size_t kWritten = static_cast<std::size_t>(-1);
        std::unordered_map<std::string_view, std::size_t> last;
        last.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) last[members[i].key] = i;
        bool first = true;
        for (const Member& m : members) {
            auto at = last.find(m.key);
            if (at->second == kWritten) continue;  // not the key's first place
            const Member& value = members[at->second];
            at->second = kWritten;
            out.next(first);
            out.add(t.substr(m.key_begin, m.begin - m.key_begin));  // the key, its colon and the space around
            add_edited(value.begin, value.end);
        }
    }
    // The system added last stands just before the closing brace.
    for (const auto& e : edits.list)
        if (e.begin == close && e.end == close) out.parts.insert(out.parts.end(), e.text.parts.begin(), e.text.parts.end());
    out.add(repeated ? std::string_view("}") : t.substr(close));
    return out.joined();
}

}  // namespace

Result<MessagesText> MessagesText::read(std::string_view text, const json::ObjectMembers* checked) {
    MessagesText m;
    m.text_ = text;
    std::optional<json::ObjectMembers> own;
    if (!checked) {
        // One pass checks the whole text and finds its members; nothing of it is built.
        own = json::object_members(text);
        if (!own) {
            json::TextScanner check(text);
            if (!check.skip() || !check.finish()) return fail("invalid JSON body");
            return m;  // JSON, but no object
        }
        checked = &*own;
    }
    m.object_ = true;
    m.open_ = text.find_first_not_of(json::kWhiteSpace);
    m.close_ = text.find_last_not_of(json::kWhiteSpace);
    m.members_.reserve(checked->members.size());
    for (const json::ObjectMember& om : checked->members)
        m.members_.push_back({std::string(om.key), om.key_token.begin, om.value.begin, om.value.end});
    m.repeated_ = checked->first_repeat.has_value();
    if (const Member* model = last_member(m.members_, "model"); model && text[model->begin] == '"')
        m.model_ = json::string_text(value_of(text, *model));
    return m;
}

Result<MessagesUpstream> MessagesText::rewrite_tree(const ReverseRoutes& routes, std::string_view target) const {
    Json body = json::parse_or_null(text_);
    claude_probe_content_rewrite(target, body);
    if (auto st = claude_request_rewrite(routes, body); !st) return fail(st.error());
    MessagesUpstream up;
    up.relay_model = body["model"].get<std::string>();
    up.body = proxy::json_dump_with_room(body, text_.size());
    return up;
}

bool MessagesText::may_be_probe() const {
    if (text_.size() > kProbeBodyMost) return false;
    for (const Member& m : members_)
        if (m.key != "model" && m.key != "max_tokens" && m.key != "messages") return false;
    for (std::string_view key : {"model", "max_tokens", "messages"})
        if (!last_member(members_, key)) return false;
    return true;
}

Result<MessagesUpstream> MessagesText::rewrite(const ReverseRoutes& routes, std::string_view target) const {
    if (!object_ || !model_) return fail("model required");
    if (may_be_probe()) return rewrite_tree(routes, target);
    auto found = routes.find(std::string(claude_model_strip_1m(*model_)));
    if (found == routes.end()) return fail("unknown native model route");
    MessagesUpstream up;
    up.relay_model = found->second;

    TextEdits edits;
    const Member* model = last_member(members_, "model");
    edits.edit(model->begin, model->end).add_made(json_string_text(up.relay_model));
    if (auto st = move_system_messages(text_, members_, close_, edits); !st) return fail(st.error());
    derive_user_session(text_, members_, up.relay_model, edits);
    up.body = assemble_edited(text_, members_, open_, close_, repeated_, edits);
    return up;
}

}  // namespace vv::claude
