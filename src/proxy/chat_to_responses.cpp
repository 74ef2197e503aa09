#include "proxy/chat_to_responses.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/text.h"
#include "proxy/chat_common.h"

namespace vv::proxy {

using namespace chat_detail;
using json::TextKind;

ChatToResponses::ChatToResponses() : tag_(id_tag()), created_at_(unix_seconds_now()) {}

ChatToResponses::ChatToResponses(const Json& request) : ChatToResponses() {
    have_request_ = true;
    // Only the settings the answer echoes are kept, not the conversation.
    for (const char* key : {"max_output_tokens", "parallel_tool_calls", "previous_response_id", "reasoning", "store",
                            "temperature", "text", "tool_choice", "top_p", "metadata"}) {
        auto it = request.find(key);
        if (it != request.end()) request_settings_[key] = *it;
    }
    if (request_settings_.is_null()) request_settings_ = Json::object();
    if (const std::string* m = string_member(request, "model")) model_ = *m;
    if (const Json* tools = member(request, "tools")) registry_ = ToolRegistry::from_request_tools(*tools);
}

Json ChatToResponses::response(const char* status) const {
    Json r = response_skeleton(have_request_ ? &request_settings_ : nullptr, model_, created_at_);
    r["id"] = response_id_;
    r["status"] = status;
    return r;
}

// With the id and model of the first chunk, when it has them.
void ChatToResponses::ensure_created(Str id, Str chunk_model) {
    if (created_) return;
    created_ = true;
    if (id && !id->empty()) {
        chat_id_.assign(*id);
        response_id_.assign("resp_compat_").append(*id);
    }
    if (model_.empty() && chunk_model) model_.assign(*chunk_model);
    Json e = response_event("response.created");
    e["response"] = response("in_progress");
    write_event(out_, e);
}

std::size_t ChatToResponses::reserve_output() {
    output_.emplace_back();
    return output_.size() - 1;
}

bool ChatToResponses::count_output(std::size_t n) {
    output_bytes_ += n;
    if (output_bytes_ <= kChatStreamMaxOutputBytes) return true;
    fail(fmt::format("上游回答超过 {} MiB 上限，已中止转换", kChatStreamMaxOutputBytes >> 20), "response_too_large");
    return false;
}

// --- reasoning and message text ----------------------------------------------

// A new text item: its added events, the item (its id first) with these
// members, its first part this one.
ChatToResponses::OpenText ChatToResponses::open_text(const char* id_prefix, const Json& members, const char* part_event,
                                                     const char* part_index, Json part) {
    OpenText t;
    t.output_index = reserve_output();
    t.id = fmt::format("{}_{}_{}", id_prefix, tag_, t.output_index);
    Json item = Json::object();
    item["id"] = t.id;
    for (const auto& [key, value] : members.items()) item[key] = value;
    Json e = response_event("response.output_item.added");
    e["output_index"] = t.output_index;
    e["item"] = std::move(item);
    write_event(out_, e);
    Json p = response_event(part_event);
    p["item_id"] = t.id;
    p["output_index"] = t.output_index;
    p[part_index] = 0;
    p["part"] = std::move(part);
    write_event(out_, p);
    return t;
}

void ChatToResponses::append_text(OpenText& t, std::string_view delta, std::string_view event, std::string_view extra) {
    if (delta.empty() || !count_output(delta.size())) return;
    t.text.append(delta);
    write_delta(out_, event, t.output_index, extra, delta);
}

// The item's done event; the item is kept for the closing event.
void ChatToResponses::close_text(std::optional<OpenText>& open, OutputItem::Kind kind, const char* status) {
    OutputItem item;
    item.kind = kind;
    item.id = std::move(open->id);
    item.text = std::move(open->text);
    item.status = status;
    const std::size_t index = open->output_index;
    open.reset();
    write_item_done(out_, index, item);
    output_[index] = std::move(item);
}

void ChatToResponses::reasoning_delta(std::string_view delta) {
    if (message_) close_message();
    if (finished_) return;
    if (!reasoning_)
        reasoning_ = open_text("rs", Json{{"type", "reasoning"}, {"summary", Json::array()}},
                               "response.reasoning_summary_part.added", "summary_index",
                               Json{{"type", "summary_text"}, {"text", ""}});
    reasoning_text(reasoning_->halves.take(delta));
}

void ChatToResponses::reasoning_text(std::string_view delta) {
    append_text(*reasoning_, delta, "response.reasoning_summary_text.delta", ",\"summary_index\":0");
}

void ChatToResponses::close_reasoning() {
    reasoning_text(reasoning_->halves.flush());
    if (!finished_) close_text(reasoning_, OutputItem::Kind::Reasoning, "completed");
}

void ChatToResponses::text_delta(std::string_view delta) {
    if (reasoning_) close_reasoning();
    if (finished_) return;
    if (!message_)
        message_ = open_text("msg",
                             Json{{"type", "message"}, {"status", "in_progress"}, {"role", "assistant"},
                                  {"content", Json::array()}},
                             "response.content_part.added", "content_index",
                             Json{{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}});
    message_text(message_->halves.take(delta));
}

void ChatToResponses::message_text(std::string_view delta) {
    append_text(*message_, delta, "response.output_text.delta", ",\"content_index\":0");
}

void ChatToResponses::close_message(const char* status) {
    message_text(message_->halves.flush());
    if (!finished_) close_text(message_, OutputItem::Kind::Message, status);
}

// --- tool calls --------------------------------------------------------------

void ChatToResponses::add_tool(ToolSlot& slot) {
    slot.added = true;
    slot.output_index = reserve_output();
    slot.id = fmt::format("fc_{}_{}", tag_, slot.output_index);
    if (slot.call_id.empty()) slot.call_id = fmt::format("call_{}_{}", tag_, slot.output_index);
    const RegisteredTool* tool = registry_.find(slot.chat_name);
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
    Json e = response_event("response.output_item.added");
    e["output_index"] = slot.output_index;
    e["item"] = std::move(item);
    write_event(out_, e);
    // Arguments that came before the name go out now in one piece.
    if (!slot.custom && !slot.arguments.empty()) arguments_delta(slot, slot.arguments);
}

void ChatToResponses::arguments_delta(const ToolSlot& slot, std::string_view delta) {
    write_delta(out_, "response.function_call_arguments.delta", slot.output_index, {}, delta);
}

void ChatToResponses::close_tool(ToolSlot& slot, const char* status) {
    if (std::string_view rest = slot.halves.flush(); !rest.empty()) {
        slot.arguments.append(rest);
        if (slot.added && !slot.custom) arguments_delta(slot, rest);
    }
    if (!slot.added) add_tool(slot);
    Json item = tool_call_item(registry_, slot.id, slot.call_id, slot.chat_name, std::move(slot.arguments));
    item["status"] = status;
    // A freeform tool's input goes out whole once it is complete; the
    // argument deltas of a function call were its text already.
    if (slot.custom) {
        const std::string& input = item["input"].get_ref<const std::string&>();
        Json d = response_event("response.custom_tool_call_input.delta");
        d["item_id"] = slot.id;
        d["output_index"] = slot.output_index;
        d["delta"] = input;
        write_event(out_, d);
        Json done = response_event("response.custom_tool_call_input.done");
        done["item_id"] = slot.id;
        done["output_index"] = slot.output_index;
        done["input"] = input;
        write_event(out_, done);
    }
    Json e = response_event("response.output_item.done");
    e["output_index"] = slot.output_index;
    e["item"] = item;
    write_event(out_, e);
    output_[slot.output_index].kind = OutputItem::Kind::Tool;
    output_[slot.output_index].tool = std::move(item);
}

void ChatToResponses::tool_delta(std::int64_t index, Str call_id, Str name, Str arguments, bool indexed) {
    if (reasoning_) close_reasoning();
    if (message_) close_message();
    if (finished_) return;
    auto it = tools_.find(index);
    // A relay that numbers every call 0 still gives each its own id; one
    // that sends neither index nor id sends each call whole, its name
    // first, so a name for a slot that has one already starts a new call.
    const bool other_id = it != tools_.end() && call_id && !call_id->empty() && !it->second.call_id.empty() &&
                          *call_id != it->second.call_id;
    const bool new_name = !indexed && (!call_id || call_id->empty()) && it != tools_.end() && name &&
                          !name->empty() && !it->second.chat_name.empty();
    if (other_id || new_name) {
        displaced_.push_back(std::move(it->second));
        tools_.erase(it);
        it = tools_.end();
    }
    if (it == tools_.end()) it = tools_.emplace(index, ToolSlot{}).first;
    ToolSlot& slot = it->second;
    if (call_id && !call_id->empty() && slot.call_id.empty()) slot.call_id.assign(*call_id);
    if (name && !name->empty() && !slot.added) slot.chat_name.assign(*name);
    if (std::string_view piece = arguments ? slot.halves.take(*arguments) : std::string_view{}; !piece.empty()) {
        if (!count_output(piece.size())) return;
        slot.arguments.append(piece);
        if (slot.added && !slot.custom) arguments_delta(slot, piece);
    }
    if (!slot.added && !slot.chat_name.empty()) add_tool(slot);
}

void ChatToResponses::close_tools(const char* status) {
    // In the order the calls were announced, which is their output order.
    std::vector<ToolSlot*> order;
    for (auto& [index, slot] : tools_) order.push_back(&slot);
    for (ToolSlot& slot : displaced_) order.push_back(&slot);
    std::stable_sort(order.begin(), order.end(), [](const ToolSlot* a, const ToolSlot* b) {
        if (a->added != b->added) return a->added;
        return a->output_index < b->output_index;
    });
    for (ToolSlot* slot : order) close_tool(*slot, status);
    tools_.clear();
    displaced_.clear();
}

void ChatToResponses::close_all(const char* status) {
    if (reasoning_) close_reasoning();
    if (message_) close_message(status);
    if (!tools_.empty() || !displaced_.empty()) close_tools(status);
}

// --- ends --------------------------------------------------------------------

void ChatToResponses::complete() {
    if (finished_) return;
    ensure_created();
    close_all();
    FinishStatus fs = finish_status(finish_reason_);
    Json r = response(fs.status);
    r["incomplete_details"] = std::move(fs.incomplete_details);
    if (usage_) r["usage"] = *usage_;
    // A cut answer (token limit, content filter) is announced as such:
    // clients act on response.incomplete, not on a status inside completed.
    const bool cut = std::string_view(fs.status) == "incomplete";
    write_closing(out_, cut ? "response.incomplete" : "response.completed", r, output_);
    finished_ = true;
    ended_ = cut ? ChatStreamEnd::Incomplete : ChatStreamEnd::Completed;
    release();
}

void ChatToResponses::fail(std::string_view message, std::string_view code) {
    if (finished_) return;
    ensure_created();
    // What was already streamed stays in the answer, closed as incomplete,
    // so that the events and the final object agree.
    close_all("incomplete");
    Json r = response("failed");
    r["error"] = Json{{"code", std::string(code)}, {"message", std::string(message)}};
    if (usage_) r["usage"] = *usage_;
    write_closing(out_, "response.failed", r, output_);
    finished_ = true;
    ended_ = ChatStreamEnd::Failed;
    release();
}

// Nothing of the answer is needed once its last event is out.
void ChatToResponses::release() {
    output_.clear();
    output_.shrink_to_fit();
    tools_.clear();
    displaced_.clear();
    reasoning_.reset();
    message_.reset();
}

// --- upstream events ---------------------------------------------------------

void ChatToResponses::upstream_error(const Json& error) {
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

void ChatToResponses::error_event(const Json& value) {
    if (!finished_) upstream_error(value);
}

// A call's arguments: their text, or the compact JSON text of arguments sent
// as a JSON value (some relays send an object), as the whole-answer
// conversion takes them. Null means none.
Str ChatToResponses::arguments_of(ChatChunk& chunk, const ChunkValue& v) {
    if (!v.present() || v.is(TextKind::Null)) return Str{};
    if (Str text = chunk.text(v)) return text;
    arguments_text_ = dump_compact(chunk.value(v));
    return arguments_text_;
}

void ChatToResponses::delta(ChatChunk& chunk, const ChunkDelta& d) {
    // Text of the answer keeps an unpaired surrogate half for the item's HalfJoin.
    if (Str r = chunk.text(d.reasoning_content); r && !r->empty())
        reasoning_delta(*r);
    else if (Str r2 = chunk.text(d.reasoning); r2 && !r2->empty())
        reasoning_delta(*r2);
    if (finished_) return;
    if (d.content.present() && !d.content.is(TextKind::Null)) {
        if (Str s = chunk.text(d.content)) {
            if (!s->empty()) text_delta(*s);
        } else if (d.content.is(TextKind::Array)) {
            std::string text = chat_content_text(chunk.value(d.content));
            if (!text.empty()) text_delta(text);
        }
    } else if (Str r = chunk.text(d.refusal); r && !r->empty()) {
        text_delta(*r);
    }
    if (finished_) return;
    if (d.tool_calls.is(TextKind::Array)) {
        std::int64_t position = 0;
        for (const ChunkCall& call : chunk.calls(d)) {
            std::int64_t index = position++;
            const bool indexed = chunk.integer(call.index, index);
            const Str name = chunk.string(call.fn.name);
            const Str args = arguments_of(chunk, call.fn.arguments);
            tool_delta(index, chunk.string(call.id), name, args, indexed);
            if (finished_) return;
        }
    } else if (d.function_call.is(TextKind::Object)) {
        const Str name = chunk.string(d.legacy.name);
        tool_delta(0, Str{}, name, arguments_of(chunk, d.legacy.arguments));
    }
}

void ChatToResponses::chunk(ChatChunk& c, std::string_view event_name) {
    if (finished_) return;
    if (event_name == "error") {
        upstream_error(c.value(c.error.present() ? c.error : c.object));
        return;
    }
    // An error fails the conversion with the relay's own message and code,
    // even when an (empty) choices list comes with it.
    if (c.error.present() && !c.error.is(TextKind::Null)) {
        upstream_error(c.value(c.error));
        return;
    }
    if (!created_) ensure_created(c.string(c.id), c.string(c.model));
    if (c.usage.is(TextKind::Object)) {
        Json sent = c.value(c.usage);
        Json converted = responses_usage(sent);
        if (!converted.is_null()) {
            usage_ = std::move(converted);
            chat_usage_ = std::move(sent);
        }
    }
    if (!c.choices.is(TextKind::Array)) return;
    for (const ChunkChoice& choice : c.choice_list) {
        // Only the first choice becomes the answer; n > 1 has no Responses form.
        if (std::int64_t n = 0; c.integer(choice.index, n) && n != 0) continue;
        if (choice.delta.is(TextKind::Object))
            delta(c, c.members(choice.delta_members));
        else if (choice.message.is(TextKind::Object))
            delta(c, c.members(choice.message_members));
        if (finished_) return;
        if (Str reason = c.string(choice.finish_reason); reason && !reason->empty()) {
            saw_finish_reason_ = true;
            finish_reason_.assign(*reason);
            close_all();
        }
    }
}

}  // namespace vv::proxy
