#pragma once
// A Messages request body read as text and rewritten for the relay as text,
// so that a large conversation is never held as a tree.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/route_ids.h"

namespace vv::json {
struct ObjectMembers;
}

namespace vv::claude {

// The body of a Messages request for the relay, and the relay model it names.
struct MessagesUpstream {
    std::string body;
    std::string relay_model;
};

// The rewrite for the relay (the tree rewrite's, with the same outcomes and
// failures) edits the client's text where it changes and copies the rest
// once. A body whose top-level keys repeat is read as the tree reads it (each
// key once, where it first stood, with its last value), still as text.
class MessagesText {
public:
    // Fails when the text is not JSON. The text must outlive what is read of it.
    // `checked`, when given, is the text's top-level members as the helper's
    // one scan of the body found them: the text is then not checked again.
    static Result<MessagesText> read(std::string_view text, const json::ObjectMembers* checked = nullptr);
    // The top-level "model" when it is a string.
    const std::optional<std::string>& model() const { return model_; }
    // The body for the relay; `target` is the request target (the probe's
    // prompt is rewritten only on "/v1/messages").
    Result<MessagesUpstream> rewrite(const ReverseRoutes& routes, std::string_view target) const;

    // A member of an object in the text: its key (escapes decoded), where the
    // key's text (quotes included) begins, and where its value lies.
    struct Member {
        std::string key;
        std::size_t key_begin = 0;
        std::size_t begin = 0, end = 0;
    };

private:
    MessagesText() = default;
    // A body small enough and of the keys to be the one-token probe.
    bool may_be_probe() const;
    Result<MessagesUpstream> rewrite_tree(const ReverseRoutes& routes, std::string_view target) const;

    std::string_view text_;
    std::size_t open_ = 0, close_ = 0;  // where the top-level object opens and closes
    bool object_ = false;
    bool repeated_ = false;  // a top-level key appears twice
    std::vector<Member> members_;
    std::optional<std::string> model_;
};

}  // namespace vv::claude
