// Random documents: the editor must not crash, must print back every text it
// accepts byte for byte, and must accept exactly what toml++ accepts and read
// the same data (but for the known toml++ differences after a line-ending
// backslash and the limits of toml++ alone on long numbers; compare.h).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "toml/compare.h"
#include "toml/document.h"

namespace {

[[noreturn]] void fault(const char* what, std::string_view text, const std::string& detail) {
    std::fprintf(stderr, "FAULT: %s\n%s\n--- input (%zu bytes) ---\n", what, detail.c_str(), text.size());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// Where the readers may differ by design: the editor's nesting limit is
// lower than toml++'s.
bool beyond_limits(const std::string& error) {
    return error.find("nested too deeply") != std::string::npos || error.find("too many parts") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vv::toml;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = Document::parse(text);
    std::string tpp_error;
    auto tpp = testing::tpp_parse(text, &tpp_error);
    if (!doc) {
        if (tpp && !beyond_limits(doc.error().message()))
            fault("the editor refuses what toml++ accepts", text, doc.error().message());
        return 0;
    }
    if (doc->print() != text) fault("print(parse(x)) != x", text, doc->print());
    if (!tpp && testing::tpp_own_limit(tpp_error)) return 0;
    if (!tpp) fault("toml++ refuses what the editor accepts", text, tpp_error);
    auto d = testing::difference_from_tpp(text, *tpp, *doc->get({}));
    if (!d.empty()) fault("the editor reads other data than toml++", text, d);
    return 0;
}
