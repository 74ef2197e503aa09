// Chat Completions event stream → Responses event stream.
//
// Each upstream chunk is parsed as it arrives and turned at once into the
// Responses events it implies, so the client sees text as soon as the relay
// sends it. The events follow the order the Responses clients rely on:
// `response.created` first, an item's `response.output_item.added` (and a
// message's `response.content_part.added`) before its first delta, its done
// events before `response.completed`, whose response carries every item.
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "proxy/chat_common.h"
#include "proxy/chat_stream.h"
#include "proxy/sse_lines.h"
#include "proxy/tool_registry.h"

namespace vv::proxy {

using namespace chat_detail;

namespace {

// A JSON string literal of valid UTF-8 text, as the JSON writer would write it.
void append_json_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default:
                out.append("\\u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
    out.append(s.substr(run));
    out.push_back('"');
}

struct OpenText {
    std::size_t output_index = 0;
    std::string id;
    std::string text;
};

struct ToolSlot {
    bool added = false;
    std::size_t output_index = 0;
    std::string id;
    std::string call_id;
    std::string chat_name;
    std::string arguments;
    bool custom = false;
};

}  // namespace

struct ChatStreamState::Impl {
    std::string response_id = "resp_compat";
    std::string tag = id_tag();
    bool have_request = false;
    Json request_settings;  // the request without its large members, for the echo
    std::string model;
    ToolRegistry registry;

    enum class Form { Unknown, Events, Whole } form = Form::Unknown;
    std::string whole;  // the answer of a relay that sent one JSON body instead of events
    SseLineSplitter lines{kChatStreamMaxLineBytes};
    std::string pending_data;
    bool has_pending_data = false;
    std::string event_name;

    bool created = false;
    bool finished = false;
    bool saw_finish_reason = false;
    std::string finish_reason;
    std::optional<Json> usage;
    std::uint64_t sequence = 0;
    std::int64_t created_at = unix_seconds_now();
    std::size_t output_bytes = 0;

    std::vector<Json> output;  // by output_index; null while the item is open
    std::optional<OpenText> reasoning;
    std::optional<OpenText> message;
    std::map<std::int64_t, ToolSlot> tools;  // open tool calls by their Chat index
    std::int64_t next_synthetic_index = 1'000'000;

    std::string out;  // events produced by the current call

    // --- event writing -------------------------------------------------
    Json event(const char* type) {
        Json e = Json::object();
        e["type"] = type;
        e["sequence_number"] = sequence++;
        return e;
    }
    void write(const Json& e) {
        const std::string& type = e["type"].get_ref<const std::string&>();
        out.append("event: ").append(type).append("\ndata: ").append(dump_compact(e)).append("\n\n");
    }

    // The frequent delta events, written without building a JSON value:
    // {"type":T,"sequence_number":N,"item_id":ID,"output_index":I[,EXTRA],"delta":D}
    void write_delta(std::string_view type, const std::string& item_id, std::size_t output_index,
                     std::string_view extra, std::string_view delta) {
        out.append("event: ").append(type).append("\ndata: {\"type\":\"").append(type);
        out.append("\",\"sequence_number\":").append(std::to_string(sequence++));
        out.append(",\"item_id\":");
        append_json_string(out, item_id);
        out.append(",\"output_index\":").append(std::to_string(output_index));
        out.append(extra);
        out.append(",\"delta\":");
        append_json_string(out, delta);
        out.append("}\n\n");
    }

    Json response(const char* status) const {
        Json r = response_skeleton(have_request ? &request_settings : nullptr, model, created_at);
        r["id"] = response_id;
        r["status"] = status;
        return r;
    }

    void ensure_created(const Json* chunk) {
        if (created) return;
        created = true;
        if (chunk) {
            if (const std::string* id = string_member(*chunk, "id"); id && !id->empty()) response_id = "resp_compat_" + *id;
            if (model.empty()) {
                if (const std::string* m = string_member(*chunk, "model")) model = *m;
            }
        }
        Json e = event("response.created");
        e["response"] = response("in_progress");
        write(e);
        Json p = event("response.in_progress");
        p["response"] = response("in_progress");
        write(p);
    }

    std::size_t reserve_output() {
        output.push_back(nullptr);
        return output.size() - 1;
    }

    bool count_output(std::size_t n) {
        output_bytes += n;
        if (output_bytes <= kChatStreamMaxOutputBytes) return true;
        fail(fmt::format("上游回答超过 {} MiB 上限，已中止转换", kChatStreamMaxOutputBytes >> 20), "response_too_large");
        return false;
    }

    // --- reasoning -------------------------------------------------------
    void reasoning_delta(const std::string& delta) {
        if (message) close_message();
        if (!reasoning) {
            OpenText r;
            r.output_index = reserve_output();
            r.id = fmt::format("rs_{}_{}", tag, r.output_index);
            Json e = event("response.output_item.added");
            e["output_index"] = r.output_index;
            e["item"] = Json{{"id", r.id}, {"type", "reasoning"}, {"summary", Json::array()}};
            write(e);
            Json p = event("response.reasoning_summary_part.added");
            p["item_id"] = r.id;
            p["output_index"] = r.output_index;
            p["summary_index"] = 0;
            p["part"] = Json{{"type", "summary_text"}, {"text", ""}};
            write(p);
            reasoning = std::move(r);
        }
        if (!count_output(delta.size())) return;
        reasoning->text.append(delta);
        write_delta("response.reasoning_summary_text.delta", reasoning->id, reasoning->output_index,
                    ",\"summary_index\":0", delta);
    }

    void close_reasoning() {
        OpenText r = std::move(*reasoning);
        reasoning.reset();
        Json d = event("response.reasoning_summary_text.done");
        d["item_id"] = r.id;
        d["output_index"] = r.output_index;
        d["summary_index"] = 0;
        d["text"] = r.text;
        write(d);
        Json p = event("response.reasoning_summary_part.done");
        p["item_id"] = r.id;
        p["output_index"] = r.output_index;
        p["summary_index"] = 0;
        p["part"] = Json{{"type", "summary_text"}, {"text", r.text}};
        write(p);
        Json item = Json::object();
        item["id"] = r.id;
        item["type"] = "reasoning";
        item["summary"] = Json::array({Json{{"type", "summary_text"}, {"text", std::move(r.text)}}});
        Json e = event("response.output_item.done");
        e["output_index"] = r.output_index;
        e["item"] = item;
        write(e);
        output[r.output_index] = std::move(item);
    }

    // --- message text ----------------------------------------------------
    void text_delta(const std::string& delta) {
        if (reasoning) close_reasoning();
        if (!message) {
            OpenText m;
            m.output_index = reserve_output();
            m.id = fmt::format("msg_{}_{}", tag, m.output_index);
            Json e = event("response.output_item.added");
            e["output_index"] = m.output_index;
            e["item"] = Json{{"id", m.id}, {"type", "message"}, {"status", "in_progress"}, {"role", "assistant"},
                             {"content", Json::array()}};
            write(e);
            Json p = event("response.content_part.added");
            p["item_id"] = m.id;
            p["output_index"] = m.output_index;
            p["content_index"] = 0;
            p["part"] = Json{{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}};
            write(p);
            message = std::move(m);
        }
        if (!count_output(delta.size())) return;
        message->text.append(delta);
        write_delta("response.output_text.delta", message->id, message->output_index, ",\"content_index\":0", delta);
    }

    void close_message(const char* status = "completed") {
        OpenText m = std::move(*message);
        message.reset();
        Json d = event("response.output_text.done");
        d["item_id"] = m.id;
        d["output_index"] = m.output_index;
        d["content_index"] = 0;
        d["text"] = m.text;
        write(d);
        Json part = Json{{"type", "output_text"}, {"text", std::move(m.text)}, {"annotations", Json::array()}};
        Json p = event("response.content_part.done");
        p["item_id"] = m.id;
        p["output_index"] = m.output_index;
        p["content_index"] = 0;
        p["part"] = part;
        write(p);
        Json item = Json::object();
        item["id"] = m.id;
        item["type"] = "message";
        item["status"] = status;
        item["role"] = "assistant";
        item["content"] = Json::array({std::move(part)});
        Json e = event("response.output_item.done");
        e["output_index"] = m.output_index;
        e["item"] = item;
        write(e);
        output[m.output_index] = std::move(item);
    }

    // --- tool calls ------------------------------------------------------
    void add_tool(ToolSlot& slot) {
        slot.added = true;
        slot.output_index = reserve_output();
        slot.id = fmt::format("fc_{}_{}", tag, slot.output_index);
        if (slot.call_id.empty()) slot.call_id = fmt::format("call_{}_{}", tag, slot.output_index);
        const RegisteredTool* tool = registry.find(slot.chat_name);
        slot.custom = tool && tool->kind == ToolKind::Custom;
        Json item = Json::object();
        item["id"] = slot.id;
        item["type"] = slot.custom ? "custom_tool_call" : "function_call";
        item["status"] = "in_progress";
        if (!slot.custom) item["arguments"] = "";
        item["call_id"] = slot.call_id;
        item["name"] = tool ? tool->name : slot.chat_name;
        if (tool && !tool->namespace_.empty()) item["namespace"] = tool->namespace_;
        if (slot.custom) item["input"] = "";
        Json e = event("response.output_item.added");
        e["output_index"] = slot.output_index;
        e["item"] = std::move(item);
        write(e);
        // Arguments that came before the name go out now in one piece.
        if (!slot.custom && !slot.arguments.empty()) arguments_delta(slot, slot.arguments);
    }

    void arguments_delta(const ToolSlot& slot, const std::string& delta) {
        write_delta("response.function_call_arguments.delta", slot.id, slot.output_index, {}, delta);
    }

    void close_tool(ToolSlot& slot, const char* status = "completed") {
        if (!slot.added) add_tool(slot);
        Json item = tool_call_item(registry, slot.id, slot.call_id, slot.chat_name, std::move(slot.arguments));
        item["status"] = status;
        if (slot.custom) {
            const std::string& input = item["input"].get_ref<const std::string&>();
            Json d = event("response.custom_tool_call_input.delta");
            d["item_id"] = slot.id;
            d["output_index"] = slot.output_index;
            d["delta"] = input;
            write(d);
            Json done = event("response.custom_tool_call_input.done");
            done["item_id"] = slot.id;
            done["output_index"] = slot.output_index;
            done["input"] = input;
            write(done);
        } else {
            Json done = event("response.function_call_arguments.done");
            done["item_id"] = slot.id;
            done["output_index"] = slot.output_index;
            done["arguments"] = item["arguments"];
            write(done);
        }
        Json e = event("response.output_item.done");
        e["output_index"] = slot.output_index;
        e["item"] = item;
        write(e);
        output[slot.output_index] = std::move(item);
    }

    void tool_delta(std::int64_t index, const std::string* call_id, const std::string* name,
                    const std::string* arguments, bool indexed = true) {
        if (reasoning) close_reasoning();
        if (message) close_message();
        auto it = tools.find(index);
        // A relay that numbers every call 0 still gives each its own id; one
        // that sends neither index nor id sends each call whole, its name
        // first, so a name for a slot that has one already starts a new call.
        const bool other_id = it != tools.end() && call_id && !call_id->empty() && !it->second.call_id.empty() &&
                              *call_id != it->second.call_id;
        const bool new_name = !indexed && (!call_id || call_id->empty()) && it != tools.end() && name &&
                              !name->empty() && !it->second.chat_name.empty();
        if (other_id || new_name) {
            ToolSlot done = std::move(it->second);
            tools.erase(it);
            tools.emplace(next_synthetic_index++, std::move(done));
            it = tools.end();
        }
        if (it == tools.end()) it = tools.emplace(index, ToolSlot{}).first;
        ToolSlot& slot = it->second;
        if (call_id && !call_id->empty() && slot.call_id.empty()) slot.call_id = *call_id;
        if (name && !name->empty() && !slot.added) slot.chat_name = *name;
        if (arguments && !arguments->empty()) {
            if (!count_output(arguments->size())) return;
            slot.arguments.append(*arguments);
            if (slot.added && !slot.custom) arguments_delta(slot, *arguments);
        }
        if (!slot.added && !slot.chat_name.empty()) add_tool(slot);
    }

    void close_tools(const char* status = "completed") {
        // In the order the calls were announced, which is their output order.
        std::vector<ToolSlot*> order;
        for (auto& [index, slot] : tools) order.push_back(&slot);
        std::stable_sort(order.begin(), order.end(), [](const ToolSlot* a, const ToolSlot* b) {
            if (a->added != b->added) return a->added;
            return a->output_index < b->output_index;
        });
        for (ToolSlot* slot : order) close_tool(*slot, status);
        tools.clear();
    }

    void close_all(const char* status = "completed") {
        if (reasoning) close_reasoning();
        if (message) close_message(status);
        if (!tools.empty()) close_tools(status);
    }

    // --- ends --------------------------------------------------------------
    void complete() {
        if (finished) return;
        ensure_created(nullptr);
        close_all();
        FinishStatus fs = finish_status(finish_reason);
        Json r = response(fs.status);
        r["incomplete_details"] = std::move(fs.incomplete_details);
        Json items = Json::array();
        for (Json& item : output)
            if (!item.is_null()) items.push_back(item);
        r["output"] = std::move(items);
        if (usage) r["usage"] = *usage;
        // A cut answer (token limit, content filter) is announced as such:
        // clients act on response.incomplete, not on a status inside completed.
        Json e = event(std::string_view(fs.status) == "incomplete" ? "response.incomplete" : "response.completed");
        e["response"] = std::move(r);
        write(e);
        finished = true;
        release();
    }

    void fail(std::string_view message_text, std::string_view code) {
        if (finished) return;
        ensure_created(nullptr);
        // What was already streamed stays in the answer, closed as incomplete,
        // so that the events and the final object agree.
        close_all("incomplete");
        Json r = response("failed");
        r["error"] = Json{{"code", std::string(code)}, {"message", std::string(message_text)}};
        Json items = Json::array();
        for (Json& item : output)
            if (!item.is_null()) items.push_back(item);
        r["output"] = std::move(items);
        if (usage) r["usage"] = *usage;
        Json e = event("response.failed");
        e["response"] = std::move(r);
        write(e);
        finished = true;
        release();
    }

    // Nothing of the answer is needed once its last event is out.
    void release() {
        output.clear();
        output.shrink_to_fit();
        tools.clear();
        reasoning.reset();
        message.reset();
        pending_data.clear();
        pending_data.shrink_to_fit();
    }

    // --- upstream events ---------------------------------------------------
    void upstream_error(const Json& error) {
        std::string msg;
        std::string code = "upstream_error";
        if (error.is_string()) {
            msg = error.get<std::string>();
        } else if (error.is_object()) {
            if (const std::string* m = string_member(error, "message"))
                msg = *m;
            else
                msg = dump_compact(error);
            if (const Json* c = member(error, "code"); c && c->is_string() && !c->get_ref<const std::string&>().empty())
                code = c->get<std::string>();
            else if (c && c->is_number_integer())
                code = std::to_string(c->get<std::int64_t>());
            else if (const std::string* t = string_member(error, "type"); t && !t->empty())
                code = *t;
        } else {
            msg = dump_compact(error);
        }
        if (text::is_blank(msg)) msg = "上游 Chat Completions 流返回错误";
        fail(msg, code);
    }

    void handle_delta(const Json& delta) {
        if (const std::string* r = string_member(delta, "reasoning_content"); r && !r->empty())
            reasoning_delta(*r);
        else if (const std::string* r2 = string_member(delta, "reasoning"); r2 && !r2->empty())
            reasoning_delta(*r2);
        if (finished) return;
        if (const Json* content = member(delta, "content"); content && !content->is_null()) {
            std::string text = chat_content_text(*content);
            if (!text.empty()) text_delta(text);
        } else if (const std::string* refusal = string_member(delta, "refusal"); refusal && !refusal->empty()) {
            text_delta(*refusal);
        }
        if (finished) return;
        if (const Json* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
            std::int64_t position = 0;
            for (const Json& call : *calls) {
                std::int64_t index = position++;
                const Json* i = member(call, "index");
                const bool indexed = i && i->is_number_integer();
                if (indexed) index = i->get<std::int64_t>();
                const Json* fn = member(call, "function");
                const std::string* name = fn ? string_member(*fn, "name") : nullptr;
                const std::string* args = fn ? string_member(*fn, "arguments") : nullptr;
                tool_delta(index, string_member(call, "id"), name, args, indexed);
                if (finished) return;
            }
        } else if (const Json* legacy = member(delta, "function_call"); legacy && legacy->is_object()) {
            tool_delta(0, nullptr, string_member(*legacy, "name"), string_member(*legacy, "arguments"));
        }
    }

    void handle_chunk(const Json& chunk, std::string_view name) {
        if (finished) return;
        if (name == "error") {
            const Json* error = member(chunk, "error");
            upstream_error(error ? *error : chunk);
            return;
        }
        if (!chunk.is_object()) return;
        const Json* choices = member(chunk, "choices");
        // An error fails the conversion with the relay's own message and
        // code, even when an (empty) choices list comes with it.
        if (const Json* error = member(chunk, "error"); error && !error->is_null()) {
            upstream_error(*error);
            return;
        }
        ensure_created(&chunk);
        if (const Json* u = member(chunk, "usage"); u && u->is_object()) {
            Json converted = responses_usage(*u);
            if (!converted.is_null()) usage = std::move(converted);
        }
        if (!choices || !choices->is_array()) return;
        for (const Json& choice : *choices) {
            // Only the first choice becomes the answer; n > 1 has no Responses form.
            if (const Json* i = member(choice, "index"); i && i->is_number_integer() && i->get<std::int64_t>() != 0)
                continue;
            if (const Json* delta = member(choice, "delta"); delta && delta->is_object())
                handle_delta(*delta);
            else if (const Json* msg = member(choice, "message"); msg && msg->is_object())
                handle_delta(*msg);
            if (finished) return;
            if (const std::string* f = string_member(choice, "finish_reason"); f && !f->empty()) {
                saw_finish_reason = true;
                finish_reason = *f;
                close_all();
            }
        }
    }

    void dispatch(std::string_view data) {
        if (text::trim(data) == "[DONE]") {
            complete();
        } else {
            // "null" is a chunk (an error event may carry it); text that is not JSON is none.
            Json parsed = Json::parse(data, nullptr, false);
            if (!parsed.is_discarded()) handle_chunk(parsed, event_name);
        }
        event_name.clear();
    }

    void flush_pending() {
        if (!has_pending_data) return;
        std::string data = std::move(pending_data);
        pending_data.clear();
        has_pending_data = false;
        dispatch(data);
    }

    void line(std::string_view l) {
        if (finished) return;
        if (l.empty()) {
            flush_pending();
            event_name.clear();
            return;
        }
        if (l.front() == ':') return;  // a comment, often a keep-alive
        std::size_t colon = l.find(':');
        std::string_view field = l.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view{} : l.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (field == "data") {
            if (!has_pending_data) {
                // Most relays put one whole chunk on one line; it is handled
                // without waiting for the blank line (some relays never send one).
                if (text::trim(value) == "[DONE]") {
                    dispatch(value);
                    return;
                }
                Json parsed = Json::parse(value, nullptr, false);
                if (!parsed.is_discarded()) {
                    handle_chunk(parsed, event_name);
                    event_name.clear();
                    return;
                }
                pending_data.assign(value);
                has_pending_data = true;
            } else {
                if (pending_data.size() + value.size() + 1 > kChatStreamMaxLineBytes) {
                    fail(fmt::format("上游事件超过 {} MiB 上限，已中止转换", kChatStreamMaxLineBytes >> 20),
                         "response_too_large");
                    return;
                }
                pending_data.push_back('\n');
                pending_data.append(value);
            }
        } else if (field == "event") {
            flush_pending();
            event_name.assign(value);
        }
        // `id` and `retry` carry nothing the conversion needs.
    }

    void feed(std::string_view chunk) {
        if (finished) return;
        if (form == Form::Unknown) {
            // Some relays answer a stream request with one whole JSON answer.
            // An event stream never starts with "{" (its lines start with a
            // field name), so the first visible byte tells the two apart.
            std::size_t first = chunk.find_first_not_of(" \t\r\n");
            if (first == std::string_view::npos) return;
            form = chunk[first] == '{' ? Form::Whole : Form::Events;
            chunk.remove_prefix(first);
        }
        if (form == Form::Whole) {
            if (whole.size() + chunk.size() > kChatStreamMaxLineBytes) {
                fail(fmt::format("上游回答超过 {} MiB 上限，已中止转换", kChatStreamMaxLineBytes >> 20),
                     "response_too_large");
                return;
            }
            whole.append(chunk);
            return;
        }
        bool ok = lines.feed(chunk, [this](std::string_view l) { line(l); });
        if (!ok && !finished)
            fail(fmt::format("上游事件行超过 {} MiB 上限，已中止转换", kChatStreamMaxLineBytes >> 20), "response_too_large");
    }

    void end() {
        if (form == Form::Whole && !finished) {
            std::string body = std::move(whole);
            whole.clear();
            Json parsed = Json::parse(body, nullptr, false);
            if (!parsed.is_discarded() && parsed.is_object()) {
                handle_chunk(parsed, "");
                // A whole answer is complete by being whole: no end marker follows.
                if (!finished) complete();
                return;
            }
        }
        if (!finished) lines.finish([this](std::string_view l) { line(l); });
        if (!finished) flush_pending();
        if (finished) return;
        if (saw_finish_reason)
            complete();
        else
            fail("上游 Chat Completions 流在结束前中断", "stream_interrupted");
    }
};

ChatStreamState::ChatStreamState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChatStreamState::ChatStreamState(ChatStreamState&&) noexcept = default;
ChatStreamState& ChatStreamState::operator=(ChatStreamState&&) noexcept = default;
ChatStreamState::~ChatStreamState() = default;

const std::string& ChatStreamState::response_id() const { return impl_->response_id; }
const std::optional<Json>& ChatStreamState::usage() const { return impl_->usage; }
bool ChatStreamState::finished() const { return impl_->finished; }

std::optional<ChatStreamState> chat_stream_state_new(const Json& request) {
    if (!request.is_object()) return std::nullopt;
    auto impl = std::make_unique<ChatStreamState::Impl>();
    impl->have_request = true;
    // Only the settings the answer echoes are kept, not the conversation.
    for (const char* key : {"max_output_tokens", "parallel_tool_calls", "previous_response_id", "reasoning", "store",
                            "temperature", "text", "tool_choice", "top_p", "metadata"}) {
        auto it = request.find(key);
        if (it != request.end()) impl->request_settings[key] = *it;
    }
    if (impl->request_settings.is_null()) impl->request_settings = Json::object();
    if (const std::string* m = string_member(request, "model")) impl->model = *m;
    if (const Json* tools = member(request, "tools")) impl->registry = ToolRegistry::from_request_tools(*tools);
    return ChatStreamState(std::move(impl));
}

ChatStreamState compat_response_state_new() { return ChatStreamState(std::make_unique<ChatStreamState::Impl>()); }

std::string parse_chat_stream(ChatStreamState& state, std::string_view chunk) {
    ChatStreamState::Impl& s = *state.impl_;
    s.out.clear();
    s.feed(chunk);
    return std::move(s.out);
}

std::string chat_stream_finish(ChatStreamState& state, std::string_view message, std::string_view code) {
    ChatStreamState::Impl& s = *state.impl_;
    s.out.clear();
    s.fail(message, code);
    return std::move(s.out);
}

std::string chat_stream_take_output(ChatStreamState& state) {
    ChatStreamState::Impl& s = *state.impl_;
    s.out.clear();
    s.end();
    return std::move(s.out);
}

}  // namespace vv::proxy
