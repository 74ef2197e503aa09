#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/port_owner.h"

namespace vv::platform {

namespace {

std::optional<std::uint64_t> parse_hex(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parse_dec(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t b = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > b) out.push_back(line.substr(b, i - b));
    }
    return out;
}

// The state letter of /proc/<pid>/stat (after the last ")" of the command name).
std::optional<char> process_state(std::uint32_t pid) {
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    for (size_t i = close + 1; i < stat->size(); ++i)
        if ((*stat)[i] != ' ') return (*stat)[i];
    return std::nullopt;
}

}  // namespace

std::vector<std::uint64_t> proc_net_tcp_listen_inodes(std::string_view text, std::uint16_t port) {
    std::vector<std::uint64_t> out;
    size_t pos = 0;
    bool header = true;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (header) {  // "  sl  local_address rem_address   st ..."
            header = false;
            continue;
        }
        auto w = words(line);
        // sl, local, remote, state, tx:rx, tr:when, retransmits, uid, timeout, inode
        if (w.size() < 10 || w[3] != "0A") continue;
        size_t colon = w[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        auto local_port = parse_hex(w[1].substr(colon + 1));
        if (!local_port || *local_port != port) continue;
        auto inode = parse_dec(w[9]);
        if (!inode || *inode == 0) continue;
        out.push_back(*inode);
    }
    return out;
}

std::optional<std::uint32_t> tcp_listener_pid(std::uint16_t port) {
    std::vector<std::string> wanted;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = read_file(table);
        if (!text) continue;
        for (auto inode : proc_net_tcp_listen_inodes(*text, port)) wanted.push_back("socket:[" + std::to_string(inode) + "]");
    }
    if (wanted.empty()) return std::nullopt;

    std::vector<std::uint32_t> pids;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            auto pid = parse_dec(e->d_name);
            if (pid && *pid > 0 && *pid <= 0xFFFFFFFFull) pids.push_back(static_cast<std::uint32_t>(*pid));
        }
        ::closedir(d);
    }
    std::sort(pids.begin(), pids.end());
    std::string link(256, '\0');
    for (auto pid : pids) {
        std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* d = ::opendir(fd_dir.c_str());
        if (!d) continue;  // another user's process, or gone
        bool found = false;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link.data(), link.size());
            if (n <= 0) continue;
            std::string_view target(link.data(), static_cast<size_t>(n));
            for (const auto& w : wanted)
                if (target == w) found = true;
            if (found) break;
        }
        ::closedir(d);
        if (found) return pid;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> process_user_id(std::uint32_t pid) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_uid);
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::getuid()); }

std::optional<std::uint32_t> process_owner_uid(std::uint32_t pid) {
    struct stat st {};
    std::string dir = "/proc/" + std::to_string(pid);
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_uid);
}

bool process_running(std::uint32_t pid) {
    if (pid == 0) return false;
    auto state = process_state(pid);
    return state && *state != 'Z' && *state != 'X';
}

Status process_terminate_by_id(std::uint32_t pid) {
    if (pid == 0 || pid > 0x7FFFFFFFu) return fail(Error::os(ESRCH));
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return fail(Error::last_os());
    return {};
}

bool process_wait_gone(std::uint32_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_running(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

Result<fs::path> current_executable() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return fail(Error::last_os().context("failed to read /proc/self/exe"));
    buf.resize(static_cast<size_t>(n));
    return fs::path(buf);
}

}  // namespace vv::platform
