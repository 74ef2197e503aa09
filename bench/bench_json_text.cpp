// Throughput of the JSON text scanner and the string writer on one thread,
// beside what a large request body costs without them: the three passes of
// the checks before a body is taken as text (nesting, UTF-8, the JSON
// library's accept), and the JSON library's parse and dump. Bodies of about
// `--mb` MiB (32): a conversation of large strings (ASCII with escapes, and
// Chinese text), many small members at the top level, and 200,000 members
// (the parse is timed once there, and not for the millions of members of the
// larger body); and small texts in the shape of Chat stream chunks, walked
// member by member, in ns per text.
// Prints the best of the rounds in MB/s of the body; times are the thread's
// CPU time, so that other work on a shared machine does not count.
//
//   bench_json_text [--mb M] [--rounds R]
#include <time.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/text.h"

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A conversation whose items hold large strings made of `piece`.
std::string large_strings(std::size_t bytes, std::string_view piece) {
    std::string content;
    while (content.size() < (1u << 20)) content.append(piece);
    std::string body = R"({"model":"gpt-5","stream":true,"input":[)";
    while (body.size() < bytes) {
        body.append(R"({"type":"message","role":"user","content":[{"type":"input_text","text":")");
        body.append(content).append(R"("}]},)");
    }
    body.back() = ']';
    body.append("}");
    return body;
}

// Top-level members of a few bytes each, `count` of them or up to `bytes`.
std::string small_members(std::size_t bytes, std::size_t count) {
    std::string body = "{";
    for (std::size_t i = 0; body.size() < bytes && i < count; ++i)
        body.append(fmt::format(R"("k{}":{},)", i, i % 3 == 0 ? "\"v\"" : i % 3 == 1 ? "12.5" : "[true,null]"));
    body.back() = '}';
    return body;
}

double best_seconds(int rounds, const std::function<void()>& run) {
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const double start = thread_cpu_seconds();
        run();
        best = std::min(best, thread_cpu_seconds() - start);
    }
    return best;
}

void row(std::string_view body_name, std::string_view what, std::size_t bytes, double seconds) {
    std::printf("%-22s %-26s %9.0f MB/s %10.2f ms\n", std::string(body_name).c_str(), std::string(what).c_str(),
                static_cast<double>(bytes) / 1e6 / seconds, seconds * 1e3);
    std::fflush(stdout);
}

// `parse_rounds` 0 leaves the parse out.
void scan_rows(std::string_view name, const std::string& body, int rounds, int parse_rounds) {
    bool ok = true;
    row(name, "scanner: whole text", body.size(), best_seconds(rounds, [&] {
            vv::json::TextScanner s(body);
            ok &= s.skip().has_value() && s.finish();
        }));
    row(name, "scanner: object_members", body.size(), best_seconds(rounds, [&] {
            ok &= vv::json::object_members(body).has_value();
        }));
    row(name, "nesting + UTF-8 + accept", body.size(), best_seconds(rounds, [&] {
            ok &= !vv::json::nesting_exceeds(body) && vv::text::is_valid_utf8(body) &&
                  vv::Json::accept(body.begin(), body.end());
        }));
    if (parse_rounds > 0)
        row(name, "json::parse", body.size(),
            best_seconds(parse_rounds, [&] { ok &= vv::json::parse(body).has_value(); }));
    if (!ok) std::printf("%s: a reading failed\n", std::string(name).c_str());
}

void write_rows(std::string_view name, const std::string& text, int rounds) {
    std::string out;
    bool ok = true;
    row(name, "append_string", text.size(), best_seconds(rounds, [&] {
            out.clear();
            ok &= vv::json::append_string(out, text).has_value();
        }));
    row(name, "json::to_compact", text.size(), best_seconds(rounds, [&] {
            ok &= vv::json::to_compact(vv::Json(text)).has_value();
        }));
    if (!ok) std::printf("%s: a write failed\n", std::string(name).c_str());
}

// Every value visited: objects and arrays entered, strings read, the rest
// skipped. The sizes of the keys and strings read, added up.
std::size_t visit(vv::json::TextScanner& s) {
    using vv::json::TextKind;
    std::size_t read = 0;
    switch (s.peek()) {
        case TextKind::Object:
            s.enter_object();
            while (auto key = s.next_key()) read += key->text.size() + visit(s);
            break;
        case TextKind::Array:
            s.enter_array();
            while (s.next_element()) read += visit(s);
            break;
        case TextKind::String: read += s.string().value_or(vv::json::TextString{}).text.size(); break;
        default: s.skip();
    }
    return read;
}

// Small texts walked member by member, as the Chat stream reads its chunks:
// one scanner started over on each.
void walk_rows(int rounds) {
    const std::string head =
        R"({"id":"chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG","object":"chat.completion.chunk","created":1741569952,)"
        R"("model":"gpt-4.1-2025-04-14","system_fingerprint":"fp_b376dfbbd5","choices":[{"index":0,"delta":)";
    const std::string tail = R"(,"logprobs":null,"finish_reason":null}]})";
    const struct {
        const char* name;
        std::string text;
    } chunks[] = {
        {"chunk: text delta", head + R"({"content":" returns"})" + tail},
        {"chunk: tool-call delta", head + R"({"tool_calls":[{"index":0,"function":{"arguments":"":""}}]})" + tail},
    };
    constexpr int kChunks = 200000;
    vv::json::TextScanner s{std::string_view{}};
    for (const auto& c : chunks) {
        bool ok = true;
        const double seconds = best_seconds(rounds, [&] {
            for (int i = 0; i < kChunks; ++i) {
                s.reset(c.text, {.lone_halves = vv::json::LoneHalves::Kept});
                ok &= visit(s) > 0 && s.finish();
            }
        });
        std::printf("%-22s %-26s %9.0f ns/text %7.2f ms\n", c.name, "scanner: every member", seconds * 1e9 / kChunks,
                    seconds * 1e3);
        if (!ok) std::printf("%s: a reading failed\n", c.name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mb = 32;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--mb") mb = std::stoul(argv[i + 1]);
        if (flag == "--rounds") rounds = std::stoi(argv[i + 1]);
    }
    const std::size_t bytes = mb << 20;
    const std::string ascii = large_strings(bytes, R"(fn main() { println!(\"hello\"); }\n\tlet x = a / b; )");
    const std::string chinese = large_strings(bytes, "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C ");
    const std::string small = small_members(bytes, static_cast<std::size_t>(-1));
    const std::string members = small_members(bytes, 200000);
    scan_rows("large ASCII strings", ascii, rounds, rounds);
    scan_rows("large Chinese strings", chinese, rounds, rounds);
    scan_rows("many small members", small, rounds, 0);
    scan_rows("200,000 members", members, rounds, 1);
    walk_rows(rounds);
    write_rows("write ASCII string", std::string(bytes, 'a').append("\"\n\\"), rounds);
    std::string mixed;
    while (mixed.size() < bytes) mixed.append("line \"one\"\n\t\xE4\xBD\xA0\xE5\xA5\xBD path\\to ");
    write_rows("write mixed string", mixed, rounds);
    return 0;
}
