#include "claude/json_access.h"

#include <limits>

namespace vv::claude::detail {

namespace {
const Json kNull = nullptr;
}

const Json& member(const Json& v, std::string_view key) {
    if (!v.is_object()) return kNull;
    auto it = v.find(key);
    return it == v.end() ? kNull : *it;
}

bool is_text(const Json& v, std::string_view want) {
    return v.is_string() && v.get_ref<const std::string&>() == want;
}

std::optional<std::uint64_t> non_negative_integer(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint64_t> decimal_u64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace vv::claude::detail
