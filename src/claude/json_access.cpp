#include "claude/json_access.h"

namespace vv::claude::detail {

namespace {
const Json kNull = nullptr;
}

const Json& member(const Json& v, std::string_view key) {
    const Json* found = json::member(v, key);
    return found ? *found : kNull;
}

bool is_text(const Json& v, std::string_view want) {
    return v.is_string() && v.get_ref<const std::string&>() == want;
}

std::optional<std::uint64_t> non_negative_integer(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace vv::claude::detail
