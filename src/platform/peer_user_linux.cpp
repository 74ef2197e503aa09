#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>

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

struct LoopbackPeerUsers::Tables {
    std::vector<int> fds;
    // One question at a time: the tables are read from their start each time.
    mutable std::mutex mutex;
    mutable std::string text;
};

LoopbackPeerUsers::LoopbackPeerUsers() : tables_(std::make_unique<Tables>()) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const int fd = ::open(table, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) tables_->fds.push_back(fd);
    }
}

LoopbackPeerUsers::~LoopbackPeerUsers() {
    for (int fd : tables_->fds) ::close(fd);
}

namespace {

// The whole of a kernel table, generated afresh from its start.
bool read_table(int fd, std::string& text) {
    text.clear();
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    std::array<char, 65536> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<std::uint32_t> LoopbackPeerUsers::user_of(std::uint16_t peer_port, std::uint16_t server_port) const {
    std::lock_guard lock(tables_->mutex);
    std::optional<std::uint32_t> user;
    for (int fd : tables_->fds) {
        if (!read_table(fd, tables_->text)) continue;
        for (auto uid : proc_net_tcp_socket_uids(tables_->text, peer_port, server_port)) {
            if (user && *user != uid) return std::nullopt;
            user = uid;
        }
    }
    return user;
}

bool LoopbackPeerUsers::is_this_user(std::uint16_t peer_port, std::uint16_t server_port) const {
    auto user = user_of(peer_port, server_port);
    return user && *user == static_cast<std::uint32_t>(::getuid());
}

}  // namespace vv::platform
