#include "proxy/chat_common.h"

#include <chrono>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "common/time.h"

namespace vv::proxy::chat_detail {

std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string id_tag() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return fmt::format("{:016x}", gen());
}

namespace {

std::uint64_t count(const Json& object, const char* key, bool& found) {
    const Json* v = member(object, key);
    if (!v || !v->is_number()) return 0;
    found = true;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    // A relay may write a count as a float of any size; converting one past
    // the range of the counter is undefined, so it saturates instead.
    double d = v->get<double>();
    if (!(d > 0)) return 0;
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

std::uint64_t first_count(const Json& object, std::initializer_list<const char*> keys, bool& found) {
    for (const char* k : keys) {
        bool f = false;
        std::uint64_t n = count(object, k, f);
        if (f) {
            found = true;
            return n;
        }
    }
    return 0;
}

}  // namespace

Json responses_usage(const Json& chat_usage) {
    if (!chat_usage.is_object()) return nullptr;
    bool any = false, has_total = false, ignored = false;
    std::uint64_t input = first_count(chat_usage, {"prompt_tokens", "input_tokens"}, any);
    std::uint64_t output = first_count(chat_usage, {"completion_tokens", "output_tokens"}, any);
    std::uint64_t total = first_count(chat_usage, {"total_tokens"}, has_total);
    if (!any && !has_total) return nullptr;
    if (!has_total) total = input > std::numeric_limits<std::uint64_t>::max() - output ? std::numeric_limits<std::uint64_t>::max() : input + output;
    std::uint64_t cached = 0;
    if (const Json* d = member(chat_usage, "prompt_tokens_details"))
        cached = count(*d, "cached_tokens", ignored);
    else if (const Json* d2 = member(chat_usage, "input_tokens_details"))
        cached = count(*d2, "cached_tokens", ignored);
    if (cached == 0) cached = first_count(chat_usage, {"prompt_cache_hit_tokens", "cache_read_input_tokens"}, ignored);
    std::uint64_t reasoning = 0;
    if (const Json* d = member(chat_usage, "completion_tokens_details"))
        reasoning = count(*d, "reasoning_tokens", ignored);
    else if (const Json* d2 = member(chat_usage, "output_tokens_details"))
        reasoning = count(*d2, "reasoning_tokens", ignored);
    Json u = Json::object();
    u["input_tokens"] = input;
    u["input_tokens_details"] = Json{{"cached_tokens", cached}};
    u["output_tokens"] = output;
    u["output_tokens_details"] = Json{{"reasoning_tokens", reasoning}};
    u["total_tokens"] = total;
    return u;
}

FinishStatus finish_status(std::string_view finish_reason) {
    if (finish_reason == "length") return {"incomplete", Json{{"reason", "max_output_tokens"}}};
    if (finish_reason == "content_filter") return {"incomplete", Json{{"reason", "content_filter"}}};
    return {"completed", nullptr};
}

Json response_skeleton(const Json* request, std::string_view model, std::int64_t created_at) {
    static const Json empty = Json::object();
    const Json& req = request && request->is_object() ? *request : empty;
    auto echo = [&](const char* key, Json fallback) -> Json {
        const Json* v = member(req, key);
        return v ? *v : std::move(fallback);
    };
    Json r = Json::object();
    r["id"] = "";
    r["object"] = "response";
    r["created_at"] = created_at;
    r["status"] = "in_progress";
    r["error"] = nullptr;
    r["incomplete_details"] = nullptr;
    r["max_output_tokens"] = echo("max_output_tokens", nullptr);
    r["model"] = std::string(model);
    r["output"] = Json::array();
    r["parallel_tool_calls"] = echo("parallel_tool_calls", true);
    r["previous_response_id"] = echo("previous_response_id", nullptr);
    r["reasoning"] = echo("reasoning", Json{{"effort", nullptr}, {"summary", nullptr}});
    r["store"] = echo("store", false);
    r["temperature"] = echo("temperature", nullptr);
    r["text"] = echo("text", Json{{"format", Json{{"type", "text"}}}});
    r["tool_choice"] = echo("tool_choice", "auto");
    r["top_p"] = echo("top_p", nullptr);
    r["truncation"] = "disabled";
    r["usage"] = nullptr;
    r["metadata"] = echo("metadata", Json::object());
    return r;
}

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(timefmt::now().time_since_epoch()).count();
}

std::string chat_content_text(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array()) {
        for (const Json& part : content) {
            if (part.is_string()) {
                out.append(part.get_ref<const std::string&>());
            } else if (const std::string* t = string_member(part, "text")) {
                out.append(*t);
            }
        }
    }
    return out;
}

}  // namespace vv::proxy::chat_detail
