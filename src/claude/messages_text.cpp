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

std::vector<Member> members_of(std::string_view t, std::size_t at) {
    std::vector<Member> out;
    proxy::json_text_entries(t, at, [&](std::string_view raw, std::size_t b, std::size_t e) {
        // The raw key lies between its quotes in t.
        std::string key = raw.find('\\') == std::string_view::npos
                              ? std::string(raw)
                              : proxy::json_text_string(std::string_view(raw.data() - 1, raw.size() + 2));
        out.push_back({std::move(key), static_cast<std::size_t>(raw.data() - t.data()) - 1, b, e});
    });
    return out;
}

// The member a tree would hold for the key: the last of that name.
const Member* last_member(std::span<const Member> members, std::string_view key) {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key) return &*it;
    return nullptr;
}

// Whether a key stands twice: the keys seen are hashed, so a body of many
// members costs time linear in them.
bool keys_repeat(const std::vector<Member>& members) {
    json::KeySet seen;
    for (const Member& m : members)
        if (!seen.insert(m.key, true)) return true;  // the keys outlive the set
    return false;
}

std::string_view value_of(std::string_view t, const Member& m) { return t.substr(m.begin, m.end - m.begin); }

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

// Adds the text blocks of a system content value (absent or null: none; a
// string: one text block; an array of text blocks: each as written) as
// elements of a list, judged as the tree reading judges them.
Status add_system_blocks(std::string_view t, const Member* value, Pieces& out, bool& first) {
    if (!value) return {};
    std::string_view v = value_of(t, *value);
    if (v == "null") return {};
    if (v.front() == '"') {
        out.next(first);
        out.add(R"({"type":"text","text":)");
        out.add(v);
        out.add("}");
        return {};
    }
    if (v.front() != '[') return fail("Unsupported system content");
    bool supported = true;
    proxy::json_text_entries(t, value->begin, [&](std::string_view, std::size_t b, std::size_t e) {
        if (t[b] == '{') {
            auto block = members_of(t, b);
            const Member* type = last_member(block, "type");
            const Member* text = last_member(block, "text");
            supported = type && proxy::json_text_string_is(value_of(t, *type), "text") && text && t[text->begin] == '"';
        } else {
            supported = false;
        }
        if (!supported) return false;
        out.next(first);
        out.add(t.substr(b, e - b));
        return true;
    });
    if (!supported) return fail("Unsupported system content");
    return {};
}

// The user id with its session (a UUID inside the JSON object the user id
// holds) replaced by the one derived for the relay; none when it holds none.
std::optional<std::string> user_id_rewritten(const std::string& user_id, std::string_view relay_model) {
    if (!Json::accept(user_id.begin(), user_id.end())) return std::nullopt;
    const std::size_t at = proxy::json_text_skip_space(user_id, 0);
    if (user_id[at] != '{') return std::nullopt;
    auto members = members_of(user_id, at);
    if (keys_repeat(members)) {
        // Read as the tree reads it: the last of each key, each written once.
        Json doc = json::parse_or_null(user_id);
        auto sid = doc.find("session_id");
        if (sid == doc.end() || !sid->is_string() || !uuid_parse_any(sid->get_ref<const std::string&>()))
            return std::nullopt;
        *sid = claude_upstream_session_id(sid->get_ref<const std::string&>(), relay_model);
        return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    const Member* sid = last_member(members, "session_id");
    if (!sid || user_id[sid->begin] != '"') return std::nullopt;
    std::string sid_text = proxy::json_text_string(value_of(user_id, *sid));
    if (!uuid_parse_any(sid_text)) return std::nullopt;
    std::string out = user_id.substr(0, sid->begin);
    (void)json::append_string(out, claude_upstream_session_id(sid_text, relay_model));  // a UUID: always UTF-8
    out.append(user_id, sid->end);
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

// System messages move into the top-level system blocks. The turns kept
// between two system messages lie together in the text: each such run is
// handed on as one view of it.
Status move_system_messages(std::string_view t, std::span<const Member> top_members, std::size_t open, TextEdits& edits) {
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
    proxy::json_text_entries(t, messages->begin, [&](std::string_view, std::size_t b, std::size_t e) {
        if (t[b] == '{') {
            auto members = members_of(t, b);
            const Member* role = last_member(members, "role");
            if (role && proxy::json_text_string_is(value_of(t, *role), "system")) {
                any_system = true;
                end_run();
                blocks = add_system_blocks(t, last_member(members, "content"), moved, first_moved);
                return bool(blocks);
            }
        }
        if (run)
            run->second = e;
        else
            run.emplace(b, e);
        return true;
    });
    end_run();
    if (!any_system) return {};
    const Member* top = last_member(top_members, "system");
    Pieces system(edits.made);
    bool first_block = true;
    system.add("[");
    if (auto st = add_system_blocks(t, top, system, first_block); !st) return st;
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
        std::size_t close = proxy::json_text_value_end(t, open) - 1;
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
    auto inner = members_of(t, metadata->begin);
    const Member* user_id = last_member(inner, "user_id");
    if (!user_id || t[user_id->begin] != '"') return;
    if (auto changed = user_id_rewritten(proxy::json_text_string(value_of(t, *user_id)), relay_model))
        edits.edit(user_id->begin, user_id->end).add_made(json_string_text(*changed));
}

// The body with the edits put in: the text as it stands, or, when a
// top-level key repeats, each key once, where it first stood, with its last
// value (edited).
std::string assemble_edited(std::string_view t, std::span<const Member> members, std::size_t open, bool repeated,
                            TextEdits& edits) {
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
    const std::size_t close = proxy::json_text_value_end(t, open) - 1;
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
    m.open_ = proxy::json_text_skip_space(text, 0);
    if (checked) {
        m.object_ = true;
        m.members_.reserve(checked->members.size());
        for (const json::ObjectMember& om : checked->members)
            m.members_.push_back({std::string(om.key), om.key_token.begin, om.value.begin, om.value.end});
        m.repeated_ = checked->first_repeat.has_value();
    } else {
        // One pass checks the whole text; nothing of it is built.
        json::TextScanner check(text);
        if (!check.skip() || !check.finish()) return fail("invalid JSON body");
        m.object_ = text[m.open_] == '{';
        if (!m.object_) return m;
        m.members_ = members_of(text, m.open_);
        m.repeated_ = keys_repeat(m.members_);
    }
    if (const Member* model = last_member(m.members_, "model"); model && text[model->begin] == '"')
        m.model_ = proxy::json_text_string(value_of(text, *model));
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
    if (auto st = move_system_messages(text_, members_, open_, edits); !st) return fail(st.error());
    derive_user_session(text_, members_, up.relay_model, edits);
    up.body = assemble_edited(text_, members_, open_, repeated_, edits);
    return up;
}

}  // namespace vv::claude
