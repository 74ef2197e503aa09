// Arbitrary bytes through the JSON reader. Properties:
//   - neither parse crashes, however deep or broken the input;
//   - a text nested deeper than the limit is refused by both parses, with the
//     nesting message (unless it starts with a byte-order mark, refused
//     first); every text they accept is within the limit;
//   - both parses agree on whether a text is JSON;
//   - the lenient parse refuses every text beyond the nesting limit (of what
//     it reads: the JSON library takes a NUL byte for the end of the text) and
//     reads every text the strict parse accepts to the same value;
//   - an accepted value writes out compactly and reads back as the same value;
//   - a record read never crashes and fails only with one of its fixed texts;
//   - the text scanner accepts a text without NUL bytes exactly when the
//     strict parse does, and refuses every text with one; read as a string
//     token, a string text decodes to the parsed string;
//   - the member scans accept a text exactly when the strict parse reads it
//     as an object, and find every member the text writes, in order: the same
//     decoded keys as the parse that keeps repeated members, values that
//     parse to the same values, the same first repeated key.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/text.h"

namespace {

using vv::Json;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

struct Sample {
    std::string name;
    std::optional<std::uint16_t> port;
    std::vector<std::string> tags;
    std::map<std::string, bool> flags;
    double weight = 0;
};

vv::Status read_sample(const Json& v, Sample& out) {
    static constexpr vv::json::Field fields[] = {
        {"name", true}, {"port", false}, {"tags", false}, {"flags", false}, {"weight", false}};
    return vv::json::read_record(v, "Sample", fields, [&](std::size_t i, const Json& f) -> vv::Status {
        switch (i) {
            case 0: return vv::json::read_value(f, out.name);
            case 1: return vv::json::read_value(f, out.port);
            case 2: return vv::json::read_value(f, out.tags);
            case 3: return vv::json::read_value(f, out.flags);
            default: return vv::json::read_value(f, out.weight);
        }
    });
}

bool fixed_failure_text(const std::string& m) {
    for (std::string_view start : {"missing field", "duplicate field", "invalid type", "invalid value",
                                   "unknown variant", "unknown field", "invalid length"})
        if (m.starts_with(start)) return true;
    return false;
}

// The scanner's readings of the text against the parses'.
void check_scans(std::string_view text, const vv::Result<Json>& plain, const vv::Result<Json>& all) {
    vv::json::TextScanner scanner(text);
    const bool scanned = scanner.skip() && scanner.finish();
    // The JSON library takes a NUL byte after the value for the end of the
    // text; the scanner, as the grammar says, refuses it.
    const bool nul = text.find('\0') != std::string_view::npos;
    if (scanned != (plain.has_value() && !nul)) broken("the text scanner and the parse disagree");
    if (scanned && plain->is_string() && vv::json::string_text(vv::text::trim(text)) != plain->get<std::string>())
        broken("a string token decodes to another text");
    auto members = vv::json::object_members(text);
    if (members.has_value() != (scanned && plain->is_object())) broken("the member scan and the parse disagree");
    if (!members) return;
    if (!all || members->members.size() != all->size()) broken("the member scan found another number of members");
    std::optional<std::size_t> first_repeat;
    bool escaped = false;
    std::size_t i = 0;
    for (auto it = all->begin(); it != all->end(); ++it, ++i) {
        const auto& m = members->members[i];
        // The key as written is one string token that decodes to the key.
        const std::string_view token = m.key_token.of(text);
        if (m.key != it.key() || vv::json::string_text(token) != it.key()) broken("a member scan read another key");
        escaped = escaped || token.find('\\') != std::string_view::npos;
        if (!first_repeat && all->find(it.key()) != it) first_repeat = i;
        auto value = vv::json::parse_keeping_duplicates(m.value.of(text));
        if (!value || *value != it.value()) broken("a member's value reads as another value");
    }
    if (first_repeat != members->first_repeat) broken("the member scan found another first repeated key");
    if (escaped != members->escaped_keys) broken("the member scan told escaped keys otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto plain = vv::json::parse(text);
    auto all = vv::json::parse_keeping_duplicates(text);
    const bool deep = vv::json::nesting_exceeds(text).has_value();
    const Json lenient = vv::json::parse_or_discarded(text);
    if (!lenient.is_discarded() && vv::json::nesting_exceeds(text.substr(0, text.find('\0'))))
        broken("the lenient parse accepted a text beyond the nesting limit");
    check_scans(text, plain, all);
    if (deep) {
        if (plain || all) broken("a text beyond the nesting limit was accepted");
        // A leading byte-order mark is refused first, with its own message.
        if (!text.starts_with("\xEF\xBB\xBF") && plain.error().message().find("nesting deeper than") == std::string::npos)
            broken("a deep text failed with another message");
        return 0;
    }
    if (plain.has_value() != all.has_value()) broken("the two parses disagree on a text");
    if (!plain) return 0;
    if (lenient != *plain) broken("the lenient parse reads another value");
    auto compact = vv::json::to_compact(*plain);
    if (compact) {
        auto again = vv::json::parse(*compact);
        if (!again || *again != *plain) broken("a written value reads back differently");
    }
    for (const Json* v : {&*plain, &*all}) {
        Sample s;
        if (auto st = read_sample(*v, s); !st && !fixed_failure_text(st.error().message()))
            broken("a record failed with an unexpected text");
    }
    return 0;
}
