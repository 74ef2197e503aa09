// libFuzzer target: arbitrary relay bytes, cut into arbitrary chunks, through
// the Chat Completions stream conversion. Whatever comes in, what goes out
// must be a well-formed Responses event stream: every frame one `data:` line
// holding a JSON object that names its type, `response.created` first and
// exactly one closing event, last. An answer
// the relay cut short (token limit, content filter) closes with
// `response.incomplete`. Every output item announced as added is done before
// the closing event, and the closing event's answer holds exactly the done
// items, in output order: a call or text the client saw begin is never lost.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "common/json.h"
#include "proxy/chat_stream.h"

using vv::Json;

namespace {

[[noreturn]] void broken(const char* what) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

void check(const std::string& out) {
    std::size_t pos = 0;
    std::uint64_t count = 0;
    bool closed = false;
    std::map<std::uint64_t, bool> items;  // by output_index: done yet?
    std::map<std::uint64_t, Json> done;
    while (pos < out.size()) {
        if (closed) broken("event after the closing event");
        std::size_t end = out.find("\n\n", pos);
        if (end == std::string::npos) broken("unterminated frame");
        std::string_view frame(out.data() + pos, end - pos);
        pos = end + 2;
        if (frame.substr(0, 6) != "data: " || frame.find('\n') != std::string_view::npos)
            broken("frame that is not one data line");
        Json data = Json::parse(frame.substr(6), nullptr, false);
        if (data.is_discarded() || !data.is_object()) broken("data is not a JSON object");
        if (!data["type"].is_string()) broken("event without a type");
        const std::string type = data["type"].get<std::string>();
        if (count == 0 && type != "response.created") broken("first event is not response.created");
        if (type == "response.output_item.added" || type == "response.output_item.done") {
            if (!data["output_index"].is_number_unsigned()) broken("item event without an output index");
            auto index = data["output_index"].get<std::uint64_t>();
            auto it = items.find(index);
            if (type == "response.output_item.added") {
                if (it != items.end()) broken("output index added twice");
                items[index] = false;
            } else {
                if (it == items.end() || it->second) broken("item done that is not open");
                it->second = true;
                done[index] = data["item"];
            }
        }
        if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") {
            closed = true;
            for (const auto& [index, is_done] : items)
                if (!is_done) broken("an added item is not done at the closing event");
            const Json& response = data["response"];
            if (!response.is_object() || response["status"] != type.substr(9)) broken("closing status");
            Json want = Json::array();
            for (auto& [index, item] : done) want.push_back(item);
            if (response["output"] != want) broken("the closing answer is not the done items");
        }
        ++count;
    }
    if (!closed) broken("no closing event");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const bool with_request = in[0] & 1;
    in.remove_prefix(1);
    auto state = with_request
                     ? *vv::proxy::chat_stream_state_new(Json::parse(
                           R"({"model":"m","tools":[{"type":"custom","name":"apply_patch"},{"type":"function","name":"f"},
                               {"type":"namespace","name":"ns","tools":[{"type":"function","name":"g"}]}]})"))
                     : vv::proxy::compat_response_state_new();
    std::string out;
    // Chunk sizes come from the input itself: a byte below 8 announces how
    // many of the following bytes form the next chunk.
    while (!in.empty()) {
        std::size_t n = in.size();
        if (static_cast<unsigned char>(in[0]) < 8) {
            n = static_cast<unsigned char>(in[0]) * 7 + 1;
            in.remove_prefix(1);
        }
        n = std::min(n, in.size());
        out += vv::proxy::parse_chat_stream(state, in.substr(0, n));
        in.remove_prefix(n);
    }
    out += vv::proxy::chat_stream_take_output(state);
    if (!state.finished()) broken("not finished after the end of input");
    check(out);
    return 0;
}
