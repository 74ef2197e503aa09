#pragma once
// The names under which a Responses request's tools travel as Chat function
// tools, and the way back: a Chat tool call named N is a function call, a
// custom (freeform) tool call or a call into a tool namespace, depending on
// which tool of the request was sent as N.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proxy/chat_json.h"

namespace vv::proxy {

enum class ToolKind { Function, Custom };

struct RegisteredTool {
    ToolKind kind = ToolKind::Function;
    std::string name;       // the tool's own name in the Responses request
    std::string namespace_; // the namespace holding it, empty for top-level tools
};

// The longest function name Chat relays accept.
inline constexpr std::size_t kChatToolNameMax = 64;
// The Chat function name of a tool, inside a namespace ("ns__name") or not
// (ns empty): the name itself when Chat relays accept it, else a valid
// stand-in that is the same for the request and for the answer's calls.
std::string namespaced_tool_chat_name(std::string_view ns, std::string_view name);

class ToolRegistry {
public:
    // From the `tools` array of a Responses request; anything else gives an
    // empty registry.
    static ToolRegistry from_request_tools(const Json& tools);

    // The tool sent under this Chat function name, if the request had one.
    const RegisteredTool* find(std::string_view chat_name) const;
    bool empty() const { return tools_.empty(); }

    void add(std::string chat_name, RegisteredTool tool);

private:
    std::unordered_map<std::string, RegisteredTool> tools_;
};

// The item of a finished Chat tool call in the Responses form: a
// `function_call` (with `namespace` for a namespaced tool) or a
// `custom_tool_call` whose `input` is taken from the call's arguments.
Json tool_call_item(const ToolRegistry& registry, std::string item_id, std::string call_id,
                    std::string_view chat_name, std::string arguments);

// The freeform input a model wrote for a custom tool sent as a function with a
// single string parameter `input`.
std::string custom_tool_input_from_arguments(std::string_view arguments);

}  // namespace vv::proxy
