// The netstat reader is plain text work; it is built on every platform so the
// Windows lookup's rules are tested everywhere.
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/port_owner.h"

namespace vv::platform {

std::optional<std::uint64_t> netstat_decimal(std::string_view text, std::uint64_t max) {
    return text::decimal_u64(text, max);
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

std::vector<std::string_view> columns(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        size_t b = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > b) out.push_back(line.substr(b, i - b));
    }
    return out;
}

}  // namespace

std::optional<std::uint32_t> netstat_listener_pid(std::string_view output, std::uint16_t port) {
    for (std::string_view line : text::split_lines(output)) {
        auto cols = columns(line);
        if (cols.size() != 5 || cols[0] != "TCP" || cols[3] != "LISTENING") continue;
        std::string_view local = cols[1];
        size_t colon = local.rfind(':');
        std::string_view port_text = colon == std::string_view::npos ? local : local.substr(colon + 1);
        auto local_port = netstat_decimal(port_text, 65535);
        if (!local_port || *local_port != port) continue;
        auto pid = netstat_decimal(cols[4], 0xFFFFFFFFull);
        if (!pid) continue;
        return static_cast<std::uint32_t>(*pid);
    }
    return std::nullopt;
}

}  // namespace vv::platform
