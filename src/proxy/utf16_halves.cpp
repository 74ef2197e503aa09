#include "proxy/utf16_halves.h"

#include <cstring>

#include "common/text.h"

namespace vv::proxy {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The code unit of the half at s[i], or 0 when none starts there.
long half_at(std::string_view s, std::size_t i) {
    if (i + 3 > s.size() || static_cast<unsigned char>(s[i]) != 0xED) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
    if ((b1 & 0xE0) != 0xA0) return 0;
    return 0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
}

}  // namespace

std::string_view HalfJoin::join(std::string_view delta) {
    out_.clear();
    std::size_t i = 0;
    if (held_) {
        const long low = half_at(delta, 0);
        if (low >= 0xDC00) {
            text::append_utf8(out_, static_cast<char32_t>(0x10000 + ((held_ - 0xD800) << 10) + (low - 0xDC00)));
            i = 3;
        } else {
            out_.append(kReplacement);
        }
        held_ = 0;
    }
    while (i < delta.size()) {
        const void* hit = std::memchr(delta.data() + i, 0xED, delta.size() - i);
        const std::size_t at = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - delta.data()) : delta.size();
        out_.append(delta.substr(i, at - i));
        if (at == delta.size()) break;
        const long unit = half_at(delta, at);
        if (unit == 0) {  // a character of its own (Hangul and others start with 0xED)
            out_.push_back(delta[at]);
            i = at + 1;
            continue;
        }
        i = at + 3;
        if (unit < 0xDC00 && i == delta.size())
            held_ = unit;
        else
            out_.append(kReplacement);
    }
    return out_;
}

std::string_view HalfJoin::flush() {
    if (!held_) return {};
    held_ = 0;
    return kReplacement;
}

}  // namespace vv::proxy
