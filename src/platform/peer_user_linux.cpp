#include <unistd.h>

#include <charconv>

#include "platform/fs.h"
#include "platform/peer_user.h"

namespace vv::platform {

namespace {

std::optional<std::uint64_t> parse_number(std::string_view s, int base) {
    std::uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The port of an "ADDRESS:PORT" column (the port in hexadecimal).
std::optional<std::uint64_t> column_port(std::string_view column) {
    auto colon = column.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return parse_number(column.substr(colon + 1), 16);
}

// The first `count` space-separated words of a line.
std::vector<std::string_view> leading_words(std::string_view line, std::size_t count) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size() && out.size() < count) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t b = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > b) out.push_back(line.substr(b, i - b));
    }
    return out;
}

}  // namespace

std::vector<std::uint32_t> proc_net_tcp_socket_uids(std::string_view text, std::uint16_t local_port,
                                                    std::uint16_t remote_port) {
    // Columns: sl, local, remote, state, tx:rx, tr:when, retransmits, uid, ...
    constexpr std::size_t kUidColumn = 7;
    std::vector<std::uint32_t> out;
    std::size_t pos = text.find('\n');  // the first line names the columns
    while (pos != std::string_view::npos && pos < text.size()) {
        const std::size_t begin = pos + 1;
        pos = text.find('\n', begin);
        auto w = leading_words(text.substr(begin, pos == std::string_view::npos ? std::string_view::npos : pos - begin),
                               kUidColumn + 1);
        if (w.size() <= kUidColumn) continue;
        if (column_port(w[1]) != local_port || column_port(w[2]) != remote_port) continue;
        auto uid = parse_number(w[kUidColumn], 10);
        if (uid && *uid <= UINT32_MAX) out.push_back(static_cast<std::uint32_t>(*uid));
    }
    return out;
}

std::optional<std::uint32_t> loopback_peer_user(std::uint16_t peer_port, std::uint16_t server_port) {
    std::optional<std::uint32_t> user;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = read_file(table);
        if (!text) continue;
        for (auto uid : proc_net_tcp_socket_uids(*text, peer_port, server_port)) {
            if (user && *user != uid) return std::nullopt;
            user = uid;
        }
    }
    return user;
}

bool loopback_peer_is_this_user(std::uint16_t peer_port, std::uint16_t server_port) {
    auto user = loopback_peer_user(peer_port, server_port);
    return user && *user == static_cast<std::uint32_t>(::getuid());
}

}  // namespace vv::platform
