// Micro-benchmark of the Chat Completions → Responses stream conversion on one
// thread: realistic relay chunks (as an OpenAI-style relay frames them) fed in
// 16 KiB reads, as the HTTP client delivers them, through parse_chat_stream and
// chat_stream_take_output. Prints, per kind of stream, the converted chunks per
// second, the input throughput and the time per chunk (best of the rounds).
// Times are the thread's CPU time, so that other work on a shared machine
// does not count.
//
//   bench_chat_stream [--chunks N] [--rounds R]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "proxy/chat_stream.h"

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr std::string_view kHead =
    R"({"id":"chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG","object":"chat.completion.chunk","created":1741569952,"model":"gpt-4.1-2025-04-14","system_fingerprint":"fp_b376dfbbd5","choices":[{"index":0,"delta":)";
constexpr std::string_view kTail = R"(,"logprobs":null,"finish_reason":null}]})";

std::string frame(std::string_view delta_json) {
    std::string s = "data: ";
    s.append(kHead).append(delta_json).append(kTail).append("\n\n");
    return s;
}

// Words of an answer: plain ASCII, text with JSON escapes, and Chinese text
// both as raw UTF-8 and as \u escapes (relays written in Python send those).
const char* const kWords[] = {
    "The",   " function",      " returns",         " early",        " when",   R"( \"path\")",
    " is",   " empty.\\n\\n",  "```cpp\\n",        "    return",    " {};\\n", "```",
    "这个",  "函数",           R"(\u8fd4\u56de)",  R"(\u7a7a\u503c)", "。",     " Then",
};

std::string text_stream(int chunks) {
    std::string out = frame(R"({"role":"assistant","content":"","refusal":null})");
    for (int i = 0; i < chunks; ++i)
        out += frame(fmt::format(R"({{"content":"{}"}})", kWords[i % std::size(kWords)]));
    out += "data: {\"id\":\"chatcmpl-B9\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{},"
           "\"finish_reason\":\"stop\"}]}\n\n";
    out += "data: {\"id\":\"chatcmpl-B9\",\"object\":\"chat.completion.chunk\",\"choices\":[],\"usage\":{\"prompt_tokens\":"
           "1234,\"completion_tokens\":5678,\"total_tokens\":6912,\"prompt_tokens_details\":{\"cached_tokens\":1024},"
           "\"completion_tokens_details\":{\"reasoning_tokens\":256}}}\n\n";
    out += "data: [DONE]\n\n";
    return out;
}

// Reasoning first, then a few words, then tool calls whose arguments come in
// small pieces, then usage.
std::string tool_stream(int chunks) {
    const char* const pieces[] = {R"({\")", R"(path)", R"(\":\")", R"(src/proxy/)", R"(chat_stream)", R"(.cpp\",)",
                                  R"(\"line)", R"(\": 4)", R"(2})"};
    std::string out = frame(R"({"role":"assistant","content":null})");
    int reasoning = chunks / 10, text = chunks / 10;
    for (int i = 0; i < reasoning; ++i)
        out += frame(fmt::format(R"({{"reasoning_content":"{}"}})", kWords[i % std::size(kWords)]));
    for (int i = 0; i < text; ++i) out += frame(fmt::format(R"({{"content":"{}"}})", kWords[i % std::size(kWords)]));
    int left = chunks - reasoning - text;
    int calls = std::max(1, left / 50);
    for (int c = 0; c < calls; ++c) {
        out += frame(fmt::format(
            R"({{"tool_calls":[{{"index":{0},"id":"call_{0}abc","type":"function","function":{{"name":"read_file","arguments":""}}}}]}})",
            c));
        for (int i = 0; i < left / calls - 1; ++i)
            out += frame(fmt::format(R"({{"tool_calls":[{{"index":{},"function":{{"arguments":"{}"}}}}]}})", c,
                                     pieces[i % std::size(pieces)]));
    }
    out += "data: {\"id\":\"chatcmpl-B9\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}],"
           "\"usage\":{\"prompt_tokens\":1234,\"completion_tokens\":5678,\"total_tokens\":6912}}\n\n";
    out += "data: [DONE]\n\n";
    return out;
}

struct Row {
    const char* name;
    std::string stream;
    int chunks;
};

double run_once(const Row& row, const vv::Json& request, std::size_t& out_bytes) {
    const double start = thread_cpu_seconds();
    auto state = vv::proxy::chat_stream_state_new(request);
    out_bytes = 0;
    std::string_view in = row.stream;
    for (std::size_t at = 0; at < in.size(); at += 16384) out_bytes += vv::proxy::parse_chat_stream(*state, in.substr(at, 16384)).size();
    out_bytes += vv::proxy::chat_stream_take_output(*state).size();
    return thread_cpu_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
    int chunks = 50000;
    int rounds = 15;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--chunks") chunks = std::max(100, std::stoi(argv[i + 1]));
        if (a == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
    }
    const vv::Json request = vv::Json::parse(
        R"({"model":"gpt-4.1","stream":true,"input":"go","tool_choice":"auto","parallel_tool_calls":true,
            "tools":[{"type":"function","name":"read_file","parameters":{"type":"object"}},
                     {"type":"custom","name":"apply_patch"}]})");
    std::vector<Row> rows = {
        {"text deltas", text_stream(chunks), chunks + 4},
        {"reasoning, text, tool-call arguments", tool_stream(chunks), chunks + 3},
    };
    fmt::print("{} chunks per stream, fed in 16 KiB reads, best of {} rounds, CPU time of one thread\n", chunks, rounds);
    for (const Row& row : rows) {
        double best = 1e9;
        std::size_t out_bytes = 0;
        for (int r = 0; r < rounds; ++r) best = std::min(best, run_once(row, request, out_bytes));
        fmt::print("{:<38} {:6.2f} M chunks/s  {:7.1f} MB/s in  {:6.0f} ns/chunk  ({} bytes in, {} bytes out)\n",
                   row.name, row.chunks / best / 1e6, static_cast<double>(row.stream.size()) / best / 1e6,
                   best * 1e9 / row.chunks, row.stream.size(), out_bytes);
    }
    return 0;
}
