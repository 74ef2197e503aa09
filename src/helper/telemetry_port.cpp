#include "helper/telemetry_port.h"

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
    lines_marked(whole);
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

namespace {

// The texts without which an event line changes nothing the watch keeps: the
// end marker, an error or usage key, a type of the response's life (terminal
// or created; the name after the prefix is checked by the line's reading).
constexpr std::string_view kMarks[] = {"[DONE]", "\"error\"", "\"usage\"", "response."};

bool names_watched_type(std::string_view rest) {
    for (std::string_view name : {"completed", "failed", "cancelled", "incomplete", "created"})
        if (rest.starts_with(name)) return true;
    return false;
}

}  // namespace

// Whole lines, read in place: each mark is searched for once over the text
// (its next place kept), and only a line holding one is read.
void StreamWatch::lines_marked(std::string_view text) {
    constexpr std::size_t kMarkCount = std::size(kMarks);
    std::size_t next[kMarkCount];
    for (std::size_t i = 0; i < kMarkCount; ++i) next[i] = text.find(kMarks[i]);
    std::size_t from = 0;
    while (true) {
        std::size_t at = std::string_view::npos;
        for (std::size_t i = 0; i < kMarkCount; ++i) {
            if (next[i] != std::string_view::npos && next[i] < from) next[i] = text.find(kMarks[i], from);
            at = std::min(at, next[i]);
        }
        if (at == std::string_view::npos) return;
        if (text.substr(at).starts_with("response.") &&
            !names_watched_type(text.substr(at + kMarks[kMarkCount - 1].size()))) {
            from = at + 1;
            continue;
        }
        const auto begin = text.rfind('\n', at);
        const std::size_t line_start = begin == std::string_view::npos ? 0 : begin + 1;
        const std::size_t line_end = text.find('\n', at);  // the text ends with one
        line(text.substr(line_start, line_end - line_start));
        from = line_end + 1;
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
