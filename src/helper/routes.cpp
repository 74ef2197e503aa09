#include "helper/routes.h"

#include <string>

#include "helper/request.h"

namespace vv::helper {

namespace {

constexpr std::string_view kPrefixes[] = {"", "/v1", "/v1/v1", "/codex/v1"};

bool under_prefixes(std::string_view path, std::string_view tail) {
    auto q = path.find('?');
    if (q != std::string_view::npos) path = path.substr(0, q);
    for (auto p : kPrefixes)
        if (path.size() == p.size() + tail.size() && path.starts_with(p) && path.ends_with(tail)) return true;
    return false;
}

}  // namespace

bool is_responses_path(std::string_view path) {
    return under_prefixes(path, "/responses") || under_prefixes(path, "/responses/compact");
}

bool is_chat_completions_path(std::string_view path) { return under_prefixes(path, "/chat/completions"); }

bool is_models_path(std::string_view path) { return under_prefixes(path, "/models"); }

bool is_claude_path(std::string_view path) {
    return path == "/claude/mcp" || path == "/claude/connection" || path == "/v1/messages" ||
           path == "/v1/messages/count_tokens";
}

std::uint64_t route_body_limit(std::string_view method, std::string_view path) {
    // Small routes, the MCP endpoint among them (its handler takes 8 KiB and
    // answers a longer body itself, so a body up to this cap still gets that answer).
    constexpr std::uint64_t kSmall = 64 * 1024;
    if (path == "/v1/messages" || path == "/v1/messages/count_tokens") return kBodyLimit;
    if (method == "POST" && (is_responses_path(path) || is_chat_completions_path(path))) return kBodyLimit;
    if (path == "/session-repair/run" || path == "/session-repair/inspect") return 1024 * 1024;
    return kSmall;
}

}  // namespace vv::helper
