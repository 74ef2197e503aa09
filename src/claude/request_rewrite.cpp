// The rewrite of a Messages body for the relay, on the body as a tree.
#include "claude/request_rewrite.h"

#include <algorithm>

#include "claude/connection.h"
#include "claude/json_access.h"
#include "common/crypto.h"
#include "common/json_reader.h"

namespace vv::claude {

using detail::is_text;

namespace {

// Fixed once: changing it would give every Claude session a new upstream session.
constexpr std::string_view kUpstreamSessionLabel = "vandrel-vivaze/claude-upstream-session/v1";
static_assert(kUpstreamSessionLabel.size() == 41);

}  // namespace

bool claude_count_tokens_path(std::string_view target) {
    return target.substr(0, target.find('?')) == "/v1/messages/count_tokens";
}

void claude_probe_content_rewrite(std::string_view target, Json& body) {
    if (target != "/v1/messages" || !body.is_object()) return;
    auto model = body.find("model");
    if (model == body.end() || !model->is_string()) return;
    const auto& m = model->get_ref<const std::string&>();
    if (m.size() < 11 || !m.starts_with("claude-vsw-")) return;
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = ".";
    Json probe = Json::object();
    probe["model"] = m;
    probe["max_tokens"] = 1;
    probe["messages"] = Json::array({message});
    if (!json_value_equal(body, probe)) return;
    body["messages"][0]["content"] = "Hello";
}

Result<Json> claude_system_content(const Json* value) {
    if (!value || value->is_null()) return Json::array();
    if (value->is_string()) {
        Json block = Json::object();
        block["type"] = "text";
        block["text"] = *value;
        return Json::array({block});
    }
    if (value->is_array()) {
        for (const auto& b : *value) {
            if (!b.is_object()) return fail("Unsupported system content");
            auto t = b.find("type");
            auto x = b.find("text");
            if (t == b.end() || !is_text(*t, "text") || x == b.end() || !x->is_string())
                return fail("Unsupported system content");
        }
        return *value;
    }
    return fail("Unsupported system content");
}

std::string claude_upstream_session_id(std::string_view session_id, std::string_view relay_model) {
    std::string zero(1, '\0');
    auto d = crypto::sha256({kUpstreamSessionLabel, zero, session_id, zero, relay_model});
    crypto::UuidBytes b{};
    std::copy_n(d.begin(), 16, b.begin());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return crypto::uuid_text(b);
}

Status claude_request_rewrite(const ReverseRoutes& routes, Json& body) {
    if (!body.is_object()) return fail("model required");
    auto model = body.find("model");
    if (model == body.end() || !model->is_string()) return fail("model required");
    auto found = routes.find(std::string(claude_model_strip_1m(model->get_ref<const std::string&>())));
    if (found == routes.end()) return fail("unknown native model route");
    const std::string relay_model = found->second;
    *model = relay_model;

    auto messages = body.find("messages");
    if (messages != body.end() && messages->is_array()) {
        bool any_system = std::any_of(messages->begin(), messages->end(), [](const Json& m) {
            return m.is_object() && m.contains("role") && is_text(m["role"], "system");
        });
        if (any_system) {
            auto top = body.find("system");
            auto system = claude_system_content(top == body.end() ? nullptr : &*top);
            if (!system) return fail(system.error());
            Json kept = Json::array();
            for (auto& m : *messages) {
                if (m.is_object() && m.contains("role") && is_text(m["role"], "system")) {
                    auto c = m.find("content");
                    auto part = claude_system_content(c == m.end() ? nullptr : &*c);
                    if (!part) return fail(part.error());
                    for (auto& b : *part) system->push_back(std::move(b));
                } else {
                    kept.push_back(std::move(m));
                }
            }
            body["system"] = std::move(*system);
            body["messages"] = std::move(kept);
        }
    }

    auto metadata = body.find("metadata");
    if (metadata == body.end() || !metadata->is_object()) return {};
    auto user_id = metadata->find("user_id");
    if (user_id == metadata->end() || !user_id->is_string()) return {};
    Json doc = json::parse_or_null(user_id->get_ref<const std::string&>());
    if (!doc.is_object()) return {};
    auto sid = doc.find("session_id");
    if (sid == doc.end() || !sid->is_string()) return {};
    const auto& sid_text = sid->get_ref<const std::string&>();
    if (!uuid_parse_any(sid_text)) return {};
    *sid = claude_upstream_session_id(sid_text, relay_model);
    *user_id = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    return {};
}

}  // namespace vv::claude
