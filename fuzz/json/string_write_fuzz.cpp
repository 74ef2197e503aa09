// Arbitrary bytes through the JSON string writer. Properties:
//   - it writes exactly what json::to_compact writes of the bytes as a JSON
//     string, and fails exactly when that fails (text that is not UTF-8),
//     leaving the buffer as it was;
//   - what it writes reads back, through the text scanner, as the bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/json_text.h"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string out = "[";
    const auto written = vv::json::append_string(out, text);
    const auto compact = vv::json::to_compact(vv::Json(text));
    if (written.has_value() != compact.has_value()) broken("the writers disagree on whether the text is UTF-8");
    if (!written) {
        if (out != "[") broken("a failed write left bytes behind");
        return 0;
    }
    if (out.substr(1) != *compact) broken("the writers wrote another text");
    if (vv::json::string_text(std::string_view(out).substr(1)) != text) broken("a written string reads back differently");
    return 0;
}
