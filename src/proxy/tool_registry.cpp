#include "proxy/tool_registry.h"

#include <cstdint>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"

namespace vv::proxy {

namespace {

using json::string_member;

void register_tool(ToolRegistry& registry, const Json& tool, std::string_view ns) {
    const std::string* type = string_member(tool, "type");
    const std::string* name = string_member(tool, "name");
    if (!type || !name || name->empty()) return;
    ToolKind kind;
    if (*type == "function")
        kind = ToolKind::Function;
    else if (*type == "custom")
        kind = ToolKind::Custom;
    else
        return;
    std::string chat_name = namespaced_tool_chat_name(ns, *name);
    registry.add(std::move(chat_name), RegisteredTool{kind, *name, std::string(ns)});
}

}  // namespace

namespace {

// FNV-1a: a digest only to keep two stand-in names apart, not a secret.
std::uint64_t name_digest(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool chat_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string namespaced_tool_chat_name(std::string_view ns, std::string_view name) {
    std::string raw;
    raw.reserve(ns.size() + 2 + name.size());
    if (!ns.empty()) raw.append(ns).append("__");
    raw.append(name);
    bool valid = !raw.empty() && raw.size() <= kChatToolNameMax;
    for (char c : raw) valid = valid && chat_name_char(c);
    if (valid) return raw;
    // Chat relays accept only ^[A-Za-z0-9_-]{1,64}$. Other bytes become "_"
    // and a digest of the whole name keeps two such names apart; the answer's
    // calls map back through the registry, which holds this same name.
    std::string out;
    for (char c : raw) out.push_back(chat_name_char(c) ? c : '_');
    const std::string digest = fmt::format("{:08x}", static_cast<std::uint32_t>(name_digest(raw) >> 32));
    if (out.size() > kChatToolNameMax - 9) out.resize(kChatToolNameMax - 9);
    return out + "_" + digest;
}

ToolRegistry ToolRegistry::from_request_tools(const Json& tools) {
    ToolRegistry registry;
    if (!tools.is_array()) return registry;
    for (const Json& tool : tools) {
        const std::string* type = string_member(tool, "type");
        if (!type) continue;
        if (*type == "namespace") {
            const std::string* ns = string_member(tool, "name");
            auto inner = tool.find("tools");
            if (!ns || ns->empty() || inner == tool.end() || !inner->is_array()) continue;
            for (const Json& t : *inner) register_tool(registry, t, *ns);
        } else {
            register_tool(registry, tool, {});
        }
    }
    return registry;
}

const RegisteredTool* ToolRegistry::find(std::string_view chat_name) const {
    auto it = tools_.find(std::string(chat_name));
    return it == tools_.end() ? nullptr : &it->second;
}

void ToolRegistry::add(std::string chat_name, RegisteredTool tool) {
    tools_.insert_or_assign(std::move(chat_name), std::move(tool));
}

std::string custom_tool_input_from_arguments(std::string_view arguments) {
    Json parsed = json::parse_or_null(arguments);
    if (parsed.is_object()) {
        auto it = parsed.find("input");
        if (it != parsed.end() && it->is_string()) return it->get<std::string>();
        // A model that named the single parameter differently still meant its value.
        if (parsed.size() == 1 && parsed.begin()->is_string()) return parsed.begin()->get<std::string>();
    }
    if (parsed.is_string()) return parsed.get<std::string>();
    return std::string(arguments);
}

Json tool_call_item(const ToolRegistry& registry, std::string item_id, std::string call_id,
                    std::string_view chat_name, std::string arguments) {
    const RegisteredTool* tool = registry.find(chat_name);
    if (tool && tool->kind == ToolKind::Custom) {
        Json item = Json::object();
        item["id"] = std::move(item_id);
        item["type"] = "custom_tool_call";
        item["status"] = "completed";
        item["call_id"] = std::move(call_id);
        item["name"] = tool->name;
        if (!tool->namespace_.empty()) item["namespace"] = tool->namespace_;
        item["input"] = custom_tool_input_from_arguments(arguments);
        return item;
    }
    if (text::is_blank(arguments)) arguments = "{}";
    Json item = Json::object();
    item["id"] = std::move(item_id);
    item["type"] = "function_call";
    item["status"] = "completed";
    item["arguments"] = std::move(arguments);
    item["call_id"] = std::move(call_id);
    if (tool) {
        item["name"] = tool->name;
        if (!tool->namespace_.empty()) item["namespace"] = tool->namespace_;
    } else {
        item["name"] = std::string(chat_name);
    }
    return item;
}

}  // namespace vv::proxy
