#include "claude/claude.h"

#include "common/crypto.h"
#include "common/time.h"

namespace vv::claude {

std::string claude_format_bytes_decimal(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (unsigned char b : bytes) {
        out += static_cast<char>('0' + b / 100);
        out += static_cast<char>('0' + b / 10 % 10);
        out += static_cast<char>('0' + b % 10);
    }
    return out;
}

std::string claude_route_model_id(std::string_view model_id) {
    const auto digest = crypto::sha256(model_id);
    return "claude-vsw-" +
           claude_format_bytes_decimal(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<std::uint64_t> json_timestamp_to_ms(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (value.is_string()) {
        auto ms = timefmt::parse_rfc3339_ms(value.get_ref<const std::string&>());
        if (!ms || *ms < 0) return std::nullopt;
        return static_cast<std::uint64_t>(*ms);
    }
    return std::nullopt;
}

}  // namespace vv::claude
