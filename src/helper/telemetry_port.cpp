#include "helper/telemetry_port.h"

#include <cstring>

#include <algorithm>
#include <iterator>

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
    if (bytes.empty()) return;
    const auto last_nl = bytes.rfind('\n');
    if (last_nl == std::string_view::npos) {
        hold(bytes);
        return;
    }
    std::string_view whole = bytes.substr(0, last_nl + 1);
    if (!pending_.empty() || overflow_) {
        // The line begun in an earlier chunk ends here: read it whole.
        const auto nl = whole.find('\n');
        hold(whole.substr(0, nl));
        if (!overflow_) line(pending_);
        pending_.clear();
        overflow_ = false;
        whole.remove_prefix(nl + 1);
    }
    each_line(whole);
    hold(bytes.substr(last_nl + 1));
}

void StreamWatch::hold(std::string_view part) {
    if (overflow_ || part.empty()) return;
    if (pending_.size() + part.size() > kPendingLimit) {
        // A line this long is no event line we need to read; skip to its end.
        overflow_ = true;
        pending_.clear();
        pending_.shrink_to_fit();
        return;
    }
    pending_.append(part);
}

// Whole lines, each read once; an event is judged by its type before
// anything of it is parsed.
void StreamWatch::each_line(std::string_view text) {
    std::size_t from = 0;
    while (from < text.size()) {
        const void* nl = std::memchr(text.data() + from, '\n', text.size() - from);
        const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
        line(text.substr(from, end - from));
        from = end + 1;
    }
}

namespace {

// The value of the first "type" member, when it comes within the first bytes
// of the event (the Responses events name their type first).
std::string_view leading_type(std::string_view data) {
    // The Responses events' own form: the type is the first member.
    constexpr std::string_view kFirst = "{\"type\":\"";
    if (data.starts_with(kFirst)) {
        const std::size_t end = data.find('"', kFirst.size());
        return end == std::string_view::npos ? std::string_view{} : data.substr(kFirst.size(), end - kFirst.size());
    }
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

// Whether a terminal type's name stands anywhere in an event whose type does
// not lead: one scan for the prefix they share.
bool names_terminal_type(std::string_view data) {
    constexpr std::string_view kPrefix = "response.";
    for (auto at = data.find(kPrefix); at != std::string_view::npos; at = data.find(kPrefix, at + 1)) {
        std::string_view rest = data.substr(at + kPrefix.size());
        for (std::string_view name : {"completed", "failed", "cancelled", "incomplete"})
            if (rest.starts_with(name)) return true;
    }
    return false;
}

// Whether a Chat chunk's finish reason is a string (not null).
bool names_finish(std::string_view data) {
    constexpr std::string_view kKey = "\"finish_reason\"";
    for (auto at = data.find(kKey); at != std::string_view::npos; at = data.find(kKey, at + 1)) {
        std::size_t i = data.find_first_not_of(" \t", at + kKey.size());
        if (i == std::string_view::npos || data[i] != ':') continue;
        i = data.find_first_not_of(" \t", i + 1);
        if (i != std::string_view::npos && data[i] == '"') return true;
    }
    return false;
}

}  // namespace

void StreamWatch::line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) {
        event_name_.clear();
        return;
    }
    if (text::starts_with(l, "event:")) {
        event_name_.assign(text::trim(l.substr(6)));
        return;
    }
    if (!text::starts_with(l, "data:")) return;
    auto data = text::trim(l.substr(5));
    if (data == "[DONE]") {
        completion_ = true;
        return;
    }
    std::string_view type = leading_type(data);
    if (type.empty()) type = event_name_;
    if (!type.empty()) {
        // A typed event is judged by its type alone: only the response's
        // creation, its end and an error change what the watch keeps.
        const bool created = type == "response.created" && !response_id_;
        if (!is_terminal_type(type) && !created && type != "error") return;
    } else {
        // A Chat chunk names no type: its end is a finish reason, and only a
        // chunk holding an error or a usage is read (or an event whose type
        // comes after a long member).
        if (!finish_ && names_finish(data)) finish_ = true;
        if (data.find("\"error\"") == std::string_view::npos && data.find("\"usage\"") == std::string_view::npos &&
            !names_terminal_type(data))
            return;
    }
    Json event = json::parse_relay_or_null(data);
    if (!event.is_object()) return;
    // The data's own type holds; the `event:` line stands in for a data without one.
    if (auto t = event.find("type"); t != event.end() && t->is_string()) type = t->get_ref<const std::string&>();
    if (is_terminal_type(type)) completion_ = true;
    if (type == "response.created" && !response_id_)
        if (const Json* response = json::member(event, "response"))
            if (const std::string* id = json::string_member(*response, "id")) response_id_ = *id;
    auto err = event.find("error");
    if (type == "response.failed" || type == "error" || (err != event.end() && !err->is_null())) error_ = true;
    if (auto u = last_usage(event)) {
        Json wrapper = Json::object();
        wrapper["usage"] = *u;
        usage_ = usage_from_event(wrapper);
    }
}

}  // namespace vv::helper
