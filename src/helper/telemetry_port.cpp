#include "helper/telemetry_port.h"

#include "common/json_reader.h"
#include "common/text.h"

namespace vv::helper {

namespace {

class NoRecord final : public TelemetryAttempt {
public:
    void mark_headers() override {}
    void set_streaming(bool) override {}
    void observe_bytes(std::string_view) override {}
    void finish(std::string_view, const std::optional<UsageCounts>&) override {}
};

std::optional<std::uint64_t> count(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// The last `usage` object anywhere in the value, depth first.
const Json* last_usage(const Json& v) {
    const Json* found = nullptr;
    if (v.is_object()) {
        for (auto& [k, child] : v.items()) {
            if (k == "usage" && child.is_object()) found = &child;
            else if (auto inner = last_usage(child)) found = inner;
        }
    } else if (v.is_array()) {
        for (auto& child : v)
            if (auto inner = last_usage(child)) found = inner;
    }
    return found;
}

}  // namespace

std::optional<UsageCounts> usage_from_event(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("usage");
    if (it == value.end() || !it->is_object()) return std::nullopt;
    const Json& u = *it;
    UsageCounts c;
    c.input = count(u, "input_tokens");
    if (!c.input) c.input = count(u, "prompt_tokens");
    c.output = count(u, "output_tokens");
    if (!c.output) c.output = count(u, "completion_tokens");
    c.total = count(u, "total_tokens");
    for (auto details : {"input_tokens_details", "prompt_tokens_details"}) {
        auto d = u.find(details);
        if (!c.cached && d != u.end() && d->is_object()) c.cached = count(*d, "cached_tokens");
    }
    if (!c.cached) c.cached = count(u, "cache_read_input_tokens");
    return c;
}

Json usage_token_fields(const UsageCounts& u) {
    auto num = [](const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); };
    Json j = Json::object();
    j["input_tokens"] = num(u.input);
    j["output_tokens"] = num(u.output);
    j["cached_tokens"] = num(u.cached);
    j["total_tokens"] = num(u.total);
    return j;
}

std::unique_ptr<TelemetryAttempt> Telemetry::begin(std::string_view, std::string_view, const ComposerScope&) {
    return std::make_unique<NoRecord>();
}

void StreamWatch::observe(std::string_view bytes) {
    std::string_view held;
    bytes = bom_.feed(bytes, held);
    lines(held);
    lines(bytes);
}

void StreamWatch::lines(std::string_view bytes) {
    while (!bytes.empty()) {
        auto nl = bytes.find('\n');
        if (nl != std::string_view::npos && pending_.empty() && !overflow_) {
            // A whole line inside this chunk: read in place, nothing copied.
            line(bytes.substr(0, nl));
            bytes.remove_prefix(nl + 1);
            continue;
        }
        auto part = nl == std::string_view::npos ? bytes : bytes.substr(0, nl);
        if (!overflow_) {
            if (pending_.size() + part.size() > kPendingLimit) {
                // A line this long is no event line we need to read; skip to its end.
                overflow_ = true;
                pending_.clear();
                pending_.shrink_to_fit();
            } else {
                pending_.append(part);
            }
        }
        if (nl == std::string_view::npos) return;
        if (!overflow_) line(pending_);
        pending_.clear();
        overflow_ = false;
        bytes.remove_prefix(nl + 1);
    }
}

namespace {

// The value of the first "type" member, when it comes within the first bytes
// of the event (the Responses events name their type first).
std::string_view leading_type(std::string_view data) {
    constexpr std::size_t kTypeWindow = 256;
    std::string_view head = data.substr(0, kTypeWindow);
    auto key = head.find("\"type\"");
    if (key == std::string_view::npos) return {};
    std::size_t i = key + 6;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
    if (i >= head.size() || head[i] != ':') return {};
    ++i;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
    if (i >= head.size() || head[i] != '"') return {};
    auto end = head.find('"', i + 1);
    if (end == std::string_view::npos) return {};
    return head.substr(i + 1, end - i - 1);
}

// response.incomplete ends a stream too: a token limit or a content filter
// (the Chat conversion sends it for those), not an interruption.
bool is_terminal_type(std::string_view type) {
    return type == "response.completed" || type == "response.failed" || type == "response.cancelled" ||
           type == "response.incomplete";
}

// Whether a terminal type's name stands anywhere in the event: one scan for
// the prefix they share, which Chat Completions chunks do not hold.
bool names_terminal_type(std::string_view data) {
    constexpr std::string_view kPrefix = "response.";
    for (auto at = data.find(kPrefix); at != std::string_view::npos; at = data.find(kPrefix, at + 1)) {
        std::string_view rest = data.substr(at + kPrefix.size());
        for (std::string_view name : {"completed", "failed", "cancelled", "incomplete"})
            if (rest.starts_with(name)) return true;
    }
    return false;
}

}  // namespace

void StreamWatch::line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!text::starts_with(l, "data:")) return;
    auto data = text::trim(l.substr(5));
    if (data == "[DONE]") {
        completion_ = true;
        return;
    }
    // An event that names no terminal type and holds neither an "error" nor a
    // "usage" key changes nothing here: no need to build it.
    const std::string_view type_seen = leading_type(data);
    const bool maybe_terminal = is_terminal_type(type_seen) || (type_seen.empty() && names_terminal_type(data));
    const bool created = type_seen == "response.created" && !response_id_;
    if (!maybe_terminal && !created && data.find("\"error\"") == std::string_view::npos &&
        data.find("\"usage\"") == std::string_view::npos)
        return;
    Json event = json::parse_relay_or_null(data);
    if (!event.is_object()) return;
    std::string type;
    if (auto t = event.find("type"); t != event.end() && t->is_string()) type = t->get<std::string>();
    if (is_terminal_type(type)) completion_ = true;
    if (type == "response.created" && !response_id_)
        if (const Json* response = json::member(event, "response"))
            if (const std::string* id = json::string_member(*response, "id")) response_id_ = *id;
    auto err = event.find("error");
    if (type == "response.failed" || (err != event.end() && !err->is_null())) error_ = true;
    if (auto u = last_usage(event)) {
        Json wrapper = Json::object();
        wrapper["usage"] = *u;
        usage_ = usage_from_event(wrapper);
    }
}

}  // namespace vv::helper
