#include "proxy/chat_messages_text.h"

#include <optional>
#include <utility>

#include "common/json.h"
#include "common/text.h"
#include "proxy/chat_common.h"
#include "proxy/tool_registry.h"

namespace vv::proxy {

using json::TextKind;
using json::TextScanner;
using json::TextSpan;

namespace {

// The JSON text of a string, quotes included; bytes that are not UTF-8 are
// written replaced, as the tree's writer does.
std::string json_string(std::string_view s) {
    std::string out;
    if (!json::append_string(out, s)) (void)json::append_string(out, text::lossy_utf8(s));
    return out;
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether the inside of a valid string token is written as the JSON writer
// writes it: only \" \\ \b \f \n \r \t, and \u00xx (lower-case hex) for the
// other control characters.
bool written_as_the_writer_does(std::string_view inside) {
    for (std::size_t i = inside.find('\\'); i != std::string_view::npos; i = inside.find('\\', i)) {
        switch (inside[i + 1]) {
            case '"':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                i += 2;
                continue;
            case 'u': {
                const std::string_view hex = inside.substr(i + 2, 4);
                if (hex.size() != 4 || hex[0] != '0' || hex[1] != '0' || (hex[2] != '0' && hex[2] != '1') ||
                    !is_hex_lower(hex[3]))
                    return false;
                const int unit = (hex[2] - '0') * 16 + (hex[3] <= '9' ? hex[3] - '0' : hex[3] - 'a' + 10);
                if (unit == '\b' || unit == '\t' || unit == '\n' || unit == '\f' || unit == '\r') return false;
                i += 6;
                continue;
            }
            default:
                return false;
        }
    }
    return true;
}

JsonStringText string_of(std::string_view decoded) {
    JsonStringText s;
    if (decoded.empty()) return s;
    std::string quoted = json_string(decoded);
    s.inside.own(quoted.substr(1, quoted.size() - 2));
    s.empty = false;
    return s;
}

// ---- reading an item --------------------------------------------------------------

// A member read as a value of its own: its kind and where it lies.
struct Value {
    TextKind kind = TextKind::None;  // None: the member is not there
    TextSpan span;
};

Value read_value(TextScanner& s) {
    Value v;
    v.kind = s.peek();
    v.span = s.skip().value_or(TextSpan{});
    return v;
}

// A string member's token, or none when the member is no string.
std::optional<TextSpan> read_string_token(TextScanner& s) {
    const bool string = s.peek() == TextKind::String;
    const std::optional<TextSpan> span = s.skip();
    if (!string) return std::nullopt;
    return span;
}

// A small string member, decoded; none when it is no string.
std::optional<std::string> read_small_string(TextScanner& s) {
    if (s.peek() != TextKind::String) {
        s.skip();
        return std::nullopt;
    }
    auto v = s.string();
    if (!v) return std::nullopt;
    return std::string(v->text);
}

// One element of a content array. Each member read replaces one of the same
// name read before, as the tree keeps the last.
struct PartRead {
    TextKind kind = TextKind::None;
    std::optional<std::string> type;
    std::optional<TextSpan> text;  // the text (of a part that is a string: the part)
    std::optional<TextSpan> refusal;
    std::optional<TextSpan> image_url;  // "image_url", or its "url"
    std::optional<std::string> detail;
    std::optional<TextSpan> file_data;
    std::optional<std::string> filename;
    Value input_audio;
};

// Reads the part at the scanner into `p`, a new one.
void read_part(TextScanner& s, PartRead& p) {
    p.kind = s.peek();
    if (p.kind == TextKind::String) {
        p.text = s.skip();
        return;
    }
    if (p.kind != TextKind::Object) {
        s.skip();
        return;
    }
    s.enter_object();
    while (auto key = s.next_key()) {
        const std::string_view k = key->text;
        if (k == "type") {
            p.type = read_small_string(s);
        } else if (k == "text") {
            p.text = read_string_token(s);
        } else if (k == "refusal") {
            p.refusal = read_string_token(s);
        } else if (k == "image_url") {
            p.image_url.reset();
            if (s.peek() == TextKind::Object) {
                s.enter_object();
                while (auto inner = s.next_key()) {
                    if (inner->text == "url")
                        p.image_url = read_string_token(s);
                    else
                        s.skip();
                }
            } else {
                p.image_url = read_string_token(s);
            }
        } else if (k == "detail") {
            p.detail = read_small_string(s);
        } else if (k == "file_data") {
            p.file_data = read_string_token(s);
        } else if (k == "filename") {
            p.filename = read_small_string(s);
        } else if (k == "input_audio") {
            p.input_audio = read_value(s);
        } else {
            s.skip();
        }
    }
}

// A content value: a string, the parts of an array, or another value.
struct ContentRead {
    Value value;
    std::vector<PartRead> parts;
};

// Reads the content at the scanner into `c`, replacing what it held.
void read_content(TextScanner& s, ContentRead& c) {
    c.parts.clear();
    if (s.peek() != TextKind::Array) {
        c.value = read_value(s);
        return;
    }
    c.value = {TextKind::Array, {}};
    s.enter_array();
    while (s.next_element()) read_part(s, c.parts.emplace_back());
}

struct ItemRead {
    std::optional<std::string> type, role, call_id, id, name, ns;
    bool has_role = false;
    ContentRead content, output;
    Value arguments, input;
};

ItemRead read_item(TextScanner& s) {
    ItemRead item;
    s.enter_object();
    while (auto key = s.next_key()) {
        const std::string_view k = key->text;
        if (k == "type") {
            item.type = read_small_string(s);
        } else if (k == "role") {
            item.has_role = true;
            item.role = read_small_string(s);
        } else if (k == "content") {
            read_content(s, item.content);
        } else if (k == "output") {
            read_content(s, item.output);
        } else if (k == "arguments") {
            item.arguments = read_value(s);
        } else if (k == "input") {
            item.input = read_value(s);
        } else if (k == "call_id") {
            item.call_id = read_small_string(s);
        } else if (k == "id") {
            item.id = read_small_string(s);
        } else if (k == "name") {
            item.name = read_small_string(s);
        } else if (k == "namespace") {
            item.ns = read_small_string(s);
        } else {
            s.skip();
        }
    }
    return item;
}

// ---- what an item says --------------------------------------------------------------

// The text of one content part, or none for a part that is no text.
std::optional<TextSpan> part_text(const PartRead& p) {
    if (p.kind == TextKind::String) return p.text;
    if (p.kind != TextKind::Object) return std::nullopt;
    if (!p.type) return p.text;
    const std::string& t = *p.type;
    if (t == "input_text" || t == "output_text" || t == "text" || t == "summary_text" || t == "reasoning_text")
        return p.text;
    if (t == "refusal") return p.refusal;
    return std::nullopt;
}

// Whether a part is one a Chat user message carries besides text.
bool is_media(const PartRead& p) {
    if (p.kind != TextKind::Object || !p.type) return false;
    if (*p.type == "input_image") return p.image_url && p.image_url->size() > 2;
    if (*p.type == "input_file") return p.file_data.has_value();
    if (*p.type == "input_audio") return p.input_audio.kind == TextKind::Object;
    return false;
}

}  // namespace

void JsonPieces::view(std::string_view view) {
    if (!view.empty()) pieces_.push_back({view, {}});
}

void JsonPieces::own(std::string text) {
    if (!text.empty()) pieces_.push_back({{}, std::move(text)});
}

void JsonPieces::append(JsonPieces&& other) {
    if (pieces_.empty()) {
        pieces_ = std::move(other.pieces_);
        return;
    }
    for (Piece& p : other.pieces_) pieces_.push_back(std::move(p));
}

void JsonPieces::write_to(std::string& out) const {
    for (const Piece& p : pieces_) out.append(p.own.empty() ? p.view : std::string_view(p.own));
}

void JsonStringText::append_token(std::string_view text, TextSpan token) {
    const std::string_view inside = text.substr(token.begin + 1, token.size() - 2);
    if (inside.empty()) return;
    empty = false;
    if (!written_as_the_writer_does(inside)) {
        if (std::optional<std::string> decoded = json::string_text(token.of(text))) {
            std::string quoted = json_string(*decoded);
            this->inside.own(quoted.substr(1, quoted.size() - 2));
            return;
        }
    }
    this->inside.view(inside);
}

void JsonStringText::join(JsonStringText&& other, std::string_view separator) {
    if (!empty) inside.view(separator);
    inside.append(std::move(other.inside));
    empty = empty && other.empty;
}

namespace {

// Only the text of a content value, lines of several parts joined.
JsonStringText content_text(std::string_view text, const ContentRead& c) {
    JsonStringText out;
    if (c.value.kind == TextKind::String) {
        out.append_token(text, c.value.span);
    } else if (c.value.kind == TextKind::Array) {
        for (const PartRead& p : c.parts) {
            if (auto t = part_text(p)) {
                JsonStringText line;
                line.append_token(text, *t);
                out.join(std::move(line), "\\n");
            }
        }
    }
    return out;
}

// The JSON text of a user message's parts with images and files.
JsonPieces user_parts(std::string_view text, const ContentRead& c) {
    JsonPieces out;
    out.view("[");
    bool first = true;
    auto begin_part = [&] {
        if (!first) out.view(",");
        first = false;
    };
    for (const PartRead& p : c.parts) {
        if (auto t = part_text(p)) {
            begin_part();
            JsonStringText s;
            s.append_token(text, *t);
            out.view(R"({"type":"text","text":")");
            out.append(std::move(s.inside));
            out.view(R"("})");
            continue;
        }
        if (!is_media(p)) continue;
        begin_part();
        if (*p.type == "input_image") {
            JsonStringText url;
            url.append_token(text, *p.image_url);
            out.view(R"({"type":"image_url","image_url":{"url":")");
            out.append(std::move(url.inside));
            out.view("\"");
            if (p.detail) out.own(",\"detail\":" + json_string(*p.detail));
            out.view("}}");
        } else if (*p.type == "input_file") {
            JsonStringText data;
            data.append_token(text, *p.file_data);
            out.view(R"({"type":"file","file":{"file_data":")");
            out.append(std::move(data.inside));
            out.view("\"");
            if (p.filename) out.own(",\"filename\":" + json_string(*p.filename));
            out.view("}}");
        } else {
            out.view(R"({"type":"input_audio","input_audio":)");
            out.own(chat_detail::dump_compact(json::parse_or_null(p.input_audio.span.of(text))));
            out.view("}");
        }
    }
    out.view("]");
    return out;
}

// The dumped text of a value, as a string.
JsonStringText dumped(std::string_view text, const Value& v) {
    return string_of(chat_detail::dump_compact(json::parse_or_null(v.span.of(text))));
}

// The text a tool's output gives the model.
JsonStringText tool_output_text(std::string_view text, const ContentRead& output) {
    switch (output.value.kind) {
        case TextKind::None:
        case TextKind::Null:
            return {};
        case TextKind::String:
        case TextKind::Array:
            return content_text(text, output);
        default:
            return dumped(text, output.value);
    }
}

std::string call_id_of(const ItemRead& item) {
    if (item.call_id) return *item.call_id;
    if (item.id) return *item.id;
    return {};
}

std::string chat_name_of(const ItemRead& item) {
    return namespaced_tool_chat_name(item.ns ? std::string_view(*item.ns) : std::string_view(),
                                     item.name ? std::string_view(*item.name) : std::string_view());
}

// A freeform tool's input as the arguments of a function with one string
// parameter: the text of {"input": <input>}.
JsonStringText custom_arguments(std::string_view text, const Value& input) {
    std::string args = "{\"input\":";
    if (input.kind == TextKind::String) {
        JsonStringText s;
        s.append_token(text, input.span);
        args.push_back('"');
        s.inside.write_to(args);
        args.push_back('"');
    } else {
        args.append(json_string(input.kind == TextKind::None
                                    ? std::string()
                                    : chat_detail::dump_compact(json::parse_or_null(input.span.of(text)))));
    }
    args.push_back('}');
    JsonStringText out;
    std::string quoted = json_string(args);
    out.inside.own(quoted.substr(1, quoted.size() - 2));
    out.empty = false;
    return out;
}

}  // namespace

void ChatMessagesText::add_system(JsonStringText text) {
    if (text.empty) return;
    // Instructions at the head of the conversation form one system message:
    // many Chat models accept a system message only in first place. While
    // only instructions came, that message is the last one.
    if (has_last_ && only_system_) {
        JsonStringText head;
        head.inside = std::move(last_.content);
        head.empty = false;
        head.join(std::move(text), "\\n\\n");
        last_.content = std::move(head.inside);
        return;
    }
    add_text_message(Role::System, std::move(text));
}

void ChatMessagesText::add_user(JsonStringText text) {
    if (text.empty) return;
    only_system_ = false;
    add_text_message(Role::User, std::move(text));
}

void ChatMessagesText::add_user_parts(JsonPieces parts) {
    only_system_ = false;
    Message m;
    m.role = Role::User;
    m.form = Form::Parts;
    m.content = std::move(parts);
    push(std::move(m));
}

void ChatMessagesText::add_text_message(Role role, JsonStringText text) {
    Message m;
    m.role = role;
    m.form = Form::Text;
    m.content = std::move(text.inside);
    push(std::move(m));
}

void ChatMessagesText::add_assistant_text(JsonStringText text) {
    if (text.empty) return;
    only_system_ = false;
    // Said between tool calls and their results: it joins the calling
    // message, since a Chat relay wants the tool results right after it.
    if (has_last_ && last_.role == Role::Assistant && last_.has_calls) {
        if (last_.form == Form::Text) {
            JsonStringText content;
            content.inside = std::move(last_.content);
            content.empty = false;
            content.join(std::move(text), "\\n");
            last_.content = std::move(content.inside);
        } else {
            last_.form = Form::Text;
            last_.content = std::move(text.inside);
        }
        return;
    }
    add_text_message(Role::Assistant, std::move(text));
}

// A tool call joins the assistant turn right before it, so that calls made
// together (and the text said with them) stay one Chat assistant message.
void ChatMessagesText::add_tool_call(const std::string& call_id, const std::string& name, JsonStringText arguments) {
    only_system_ = false;
    JsonPieces call;
    call.own("{\"id\":" + json_string(call_id) + R"(,"type":"function","function":{"name":)" + json_string(name) +
             ",\"arguments\":\"");
    call.append(std::move(arguments.inside));
    call.view("\"}}");
    if (has_last_ && last_.role == Role::Assistant) {
        if (last_.has_calls) last_.calls.view(",");
        last_.has_calls = true;
        last_.calls.append(std::move(call));
        return;
    }
    Message m;
    m.role = Role::Assistant;
    m.form = Form::Null;
    m.has_calls = true;
    m.calls = std::move(call);
    push(std::move(m));
}

void ChatMessagesText::add_tool_output(const std::string& call_id, JsonStringText content) {
    only_system_ = false;
    Message m;
    m.role = Role::Tool;
    m.form = Form::Text;
    m.content = std::move(content.inside);
    m.call_id = json_string(call_id);
    push(std::move(m));
}

void ChatMessagesText::add_item(TextScanner& s) {
    if (s.peek() != TextKind::Object) {
        s.skip();
        return;
    }
    const ItemRead item = read_item(s);
    const std::string_view kind = item.type ? std::string_view(*item.type) : item.has_role ? "message" : "";
    if (kind == "message") {
        if (!item.role) return;
        const std::string& role = *item.role;
        if (role == "system" || role == "developer") {
            add_system(content_text(text_, item.content));
        } else if (role == "user") {
            // One text when it holds only text, else the parts with images and files.
            bool media = false;
            if (item.content.value.kind == TextKind::Array)
                for (const PartRead& p : item.content.parts)
                    if (!part_text(p) && is_media(p)) media = true;
            if (media)
                add_user_parts(user_parts(text_, item.content));
            else
                add_user(content_text(text_, item.content));
        } else if (role == "assistant") {
            add_assistant_text(content_text(text_, item.content));
        }
    } else if (kind == "function_call") {
        JsonStringText arguments;
        if (item.arguments.kind == TextKind::None) {
            arguments = string_of("{}");
        } else if (item.arguments.kind == TextKind::String) {
            arguments.append_token(text_, item.arguments.span);
        } else {
            arguments = dumped(text_, item.arguments);
        }
        add_tool_call(call_id_of(item), chat_name_of(item), std::move(arguments));
    } else if (kind == "custom_tool_call") {
        add_tool_call(call_id_of(item), chat_name_of(item), custom_arguments(text_, item.input));
    } else if (kind == "function_call_output" || kind == "custom_tool_call_output") {
        add_tool_output(call_id_of(item), tool_output_text(text_, item.output));
    }
    // Reasoning, hosted tool calls, item references and compaction items have no
    // Chat form; the relay sees the conversation without them.
}

void ChatMessagesText::finish() { settle(); }

void ChatMessagesText::push(Message message) {
    settle();
    last_ = std::move(message);
    has_last_ = true;
}

void ChatMessagesText::settle() {
    if (!has_last_) return;
    std::string& out = *out_;
    if (written_ == 0) first_is_system_ = last_.role == Role::System;
    if (written_++ > 0) out.push_back(',');
    static constexpr std::string_view kRoles[] = {"system", "user", "assistant", "tool"};
    out.append("{\"role\":\"").append(kRoles[static_cast<std::size_t>(last_.role)]).append("\",");
    if (last_.role == Role::Tool) out.append("\"tool_call_id\":").append(last_.call_id).push_back(',');
    out.append("\"content\":");
    switch (last_.form) {
        case Form::Null:
            out.append("null");
            break;
        case Form::Text:
            out.push_back('"');
            last_.content.write_to(out);
            out.push_back('"');
            break;
        case Form::Parts:
            last_.content.write_to(out);
            break;
    }
    if (last_.has_calls) {
        out.append(",\"tool_calls\":[");
        last_.calls.write_to(out);
        out.push_back(']');
    }
    out.push_back('}');
    last_ = Message{};
    has_last_ = false;
}

}  // namespace vv::proxy
