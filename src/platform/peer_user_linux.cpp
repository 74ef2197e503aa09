#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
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
    int diag = -1;  // the socket diagnostics; -1 when they cannot be asked
    // One question at a time: the tables are read from their start each time,
    // and each question to the diagnostics has its own number.
    mutable std::mutex mutex;
    mutable std::string text;
    mutable std::uint32_t sequence = 0;
};

namespace {

// How long the diagnostics' answer is waited for. The kernel answers while it
// takes the question; the wait only keeps a kernel that never answers from
// holding a connection.
constexpr timeval kDiagAnswerWait{1, 0};

int open_socket_diagnostics() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kDiagAnswerWait, sizeof kDiagAnswerWait) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

LoopbackPeerUsers::LoopbackPeerUsers() : tables_(std::make_unique<Tables>()) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const int fd = ::open(table, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) tables_->fds.push_back(fd);
    }
    tables_->diag = open_socket_diagnostics();
}

LoopbackPeerUsers::~LoopbackPeerUsers() {
    for (int fd : tables_->fds) ::close(fd);
    if (tables_->diag >= 0) ::close(tables_->diag);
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

namespace {

// An IPv4 address written as an IPv6 one (::ffff:a.b.c.d) becomes the IPv4
// address: the socket behind it is an IPv4 socket.
LoopbackConnection unmapped(LoopbackConnection c) {
    static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    auto is_mapped = [](const std::array<std::uint8_t, 16>& a) {
        return std::memcmp(a.data(), kMapped.data(), kMapped.size()) == 0;
    };
    if (!c.ipv6 || !is_mapped(c.peer_address) || !is_mapped(c.server_address)) return c;
    c.ipv6 = false;
    for (auto* a : {&c.peer_address, &c.server_address}) {
        std::memmove(a->data(), a->data() + 12, 4);
        std::fill(a->begin() + 4, a->end(), std::uint8_t{0});
    }
    return c;
}

// What the diagnostics say of the peer's socket (the socket whose own end is
// the peer's and whose far end is the server's): its owner, that there is no
// such socket, or nothing (they could not be asked).
struct Diagnosis {
    bool answered = false;
    std::optional<std::uint32_t> owner;
};

Diagnosis diagnosed_owner(int fd, std::uint32_t sequence, const LoopbackConnection& c) {
    struct Question {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } q{};
    q.head.nlmsg_len = sizeof q;
    q.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.head.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    q.head.nlmsg_seq = sequence;
    q.req.sdiag_family = c.ipv6 ? AF_INET6 : AF_INET;
    q.req.sdiag_protocol = IPPROTO_TCP;
    q.req.idiag_states = ~0u;
    q.req.id.idiag_sport = htons(c.peer_port);
    q.req.id.idiag_dport = htons(c.server_port);
    const std::size_t address_bytes = c.ipv6 ? 16 : 4;
    std::memcpy(q.req.id.idiag_src, c.peer_address.data(), address_bytes);
    std::memcpy(q.req.id.idiag_dst, c.server_address.data(), address_bytes);
    q.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    q.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = 0;
    do {
        sent = ::sendto(fd, &q, sizeof q, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof q)) return {};
    alignas(nlmsghdr) std::array<char, 8192> buf;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != sequence) continue;  // the late answer to an earlier question
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return {true, reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid};
            if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT)
                return {true, std::nullopt};  // no such socket: the tables have none either
            return {};
        }
    }
}

}  // namespace

std::optional<std::uint32_t> LoopbackPeerUsers::user_of(const LoopbackConnection& connection) const {
    const LoopbackConnection c = unmapped(connection);
    {
        std::lock_guard lock(tables_->mutex);
        if (tables_->diag >= 0)
            if (auto d = diagnosed_owner(tables_->diag, ++tables_->sequence, c); d.answered) return d.owner;
    }
    return user_of(c.peer_port, c.server_port);
}

bool LoopbackPeerUsers::is_this_user(const LoopbackConnection& c) const {
    auto user = user_of(c);
    return user && *user == static_cast<std::uint32_t>(::getuid());
}

}  // namespace vv::platform
