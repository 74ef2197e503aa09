#pragma once
// The Chat messages of a Responses conversation written straight from the
// request's text, as the tree conversion (chat_request.cpp) writes them.
//
// An input item is scanned once: its small members (type, role, ids, names)
// are decoded, its large strings (texts, tool call arguments, tool outputs,
// image and file data) are kept as spans of the request text and copied into
// the Chat body as the JSON string text they already are. A string written
// with escapes the JSON writer would not write (\/, \u0041, an upper-case
// hex digit) is decoded and written anew, so the bytes are the tree's.
// Values the Chat request carries as JSON of their own (an arguments object,
// an audio part) are small and read as a tree.
//
// Only the last message can still change (a message joins the one before it,
// never an earlier one), so every message before it is written out at once;
// the last one points into the request text until it is written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"

namespace vv::proxy {

// The text of a JSON value, in pieces that are views into the request text
// or into string literals, or text of their own.
class JsonPieces {
public:
    // `view` must outlive the pieces.
    void view(std::string_view view);
    void own(std::string text);
    void append(JsonPieces&& other);
    void write_to(std::string& out) const;

private:
    struct Piece {
        std::string_view view;
        std::string own;
    };
    std::vector<Piece> pieces_;
};

// The inside of a JSON string (no quotes), as the JSON writer writes it.
struct JsonStringText {
    JsonPieces inside;
    bool empty = true;  // the string it holds is ""

    // Appends the string a string token of `text` holds.
    void append_token(std::string_view text, json::TextSpan token);
    // Appends the inside of another string; `separator` (written escaped, as
    // "\\n") goes before it unless this one is still empty.
    void join(JsonStringText&& other, std::string_view separator);
};

class ChatMessagesText {
public:
    // The messages are appended to `out`, each after a comma but the first;
    // `text` is the request text the spans given here are of.
    ChatMessagesText(std::string& out, std::string_view text) : out_(&out), text_(text) {}

    // The request's instructions.
    void add_system(JsonStringText text);
    // An input given as one string.
    void add_user(JsonStringText text);
    // Reads the input item at the scanner, whole, and adds what it says.
    void add_item(json::TextScanner& s);
    // Writes out the last message.
    void finish();

    // What was written: how many messages, and whether the first is the
    // system message at the head of the conversation.
    std::size_t written() const { return written_; }
    bool starts_with_system() const { return first_is_system_; }

private:
    enum class Role : std::uint8_t { System, User, Assistant, Tool };
    enum class Form : std::uint8_t { Null, Text, Parts };
    struct Message {
        Role role = Role::User;
        Form form = Form::Null;
        JsonPieces content;  // Text: the inside of the string; Parts: the array's JSON text
        bool has_calls = false;
        JsonPieces calls;     // the JSON texts of the tool calls, comma separated
        std::string call_id;  // Tool: the JSON text of the call it answers
    };

    void add_text_message(Role role, JsonStringText text);
    void add_user_parts(JsonPieces parts);
    void add_assistant_text(JsonStringText text);
    void add_tool_call(const std::string& call_id, const std::string& name, JsonStringText arguments);
    void add_tool_output(const std::string& call_id, JsonStringText content);
    void push(Message message);
    void settle();

    std::string* out_;
    std::string_view text_;
    Message last_;
    bool has_last_ = false;
    bool only_system_ = true;
    bool first_is_system_ = false;
    std::size_t written_ = 0;
};

}  // namespace vv::proxy
