#pragma once
// Native model routes: the routed model ids Claude desktop is given for the
// relay's model names, the process-wide cache of the routes last handed out,
// and the rewrite of a Messages body for the relay.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/setup.h"

namespace vv::claude {

// Model name -> routed model id (with or without "[1m]"), in name byte order.
using NativeModelRoutes = std::map<std::string, std::string>;
// Routed model id without the marker -> model name.
using ReverseRoutes = std::map<std::string, std::string>;

// "claude-vsw-" and the SHA-256 digest of the name, three decimal digits per byte.
std::string claude_route_model_id_for_window(std::string_view name, std::uint64_t context_window);
// Without one trailing "[1m]" or "[1M]" (only for texts longer than 3 bytes).
std::string_view claude_model_strip_1m(std::string_view id);

NativeModelRoutes claude_config_model_routes(const ClaudeConfig& config);
// Catalogue model names with their context windows (0 when none is given).
std::map<std::string, std::uint64_t> claude_model_items(const Json& catalogue);
ReverseRoutes claude_native_routes_invert(const NativeModelRoutes& routes);

NativeModelRoutes claude_route_cache_read(const ClaudeTargets& targets, std::string_view scope);
void claude_route_cache_write(const ClaudeTargets& targets, std::string_view scope, const NativeModelRoutes& routes);

// True when the target's path is "/v1/messages/count_tokens".
bool claude_count_tokens_path(std::string_view target);
// A one-token probe of a routed model asks with "." : the prompt becomes "Hello".
void claude_probe_content_rewrite(std::string_view target, Json& body);
Result<Json> claude_system_content(const Json* value);
// Relay model name for the routed id, system messages into `system`, and the
// session id inside metadata.user_id replaced by one derived for the relay.
Status claude_request_rewrite(const ReverseRoutes& routes, Json& body);
// The upstream session id of a session and relay model.
std::string claude_upstream_session_id(std::string_view session_id, std::string_view relay_model);

// The body of a Messages request for the relay, and the relay model it names.
struct MessagesUpstream {
    std::string body;
    std::string relay_model;
};

// A Messages request body read as text, so that a large conversation is never
// held as a tree: the rewrite for the relay (the rewrites above, with the
// same outcomes and failures) edits the client's text where it changes and
// copies the rest once. A body whose top-level keys repeat is read as the
// tree reads it (each key once, where it first stood, with its last value),
// still as text.
class MessagesText {
public:
    // Fails when the text is not JSON. The text must outlive what is read of it.
    static Result<MessagesText> read(std::string_view text);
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
    std::size_t open_ = 0;  // where the top-level value starts
    bool object_ = false;
    bool repeated_ = false;  // a top-level key appears twice
    std::vector<Member> members_;
    std::optional<std::string> model_;
};

}  // namespace vv::claude
