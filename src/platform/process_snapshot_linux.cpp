#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/fs.h"
#include "platform/process.h"

namespace vv::platform {

namespace {

std::optional<std::uint32_t> parse_pid(std::string_view s) {
    std::uint32_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The parent pid from /proc/<pid>/stat. The command name in parentheses may hold
// blanks and parentheses itself, so the fields are read after its last ")".
std::optional<std::uint32_t> read_parent_pid(const std::string& dir) {
    auto stat = read_file(dir + "/stat");
    if (!stat) return std::nullopt;
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // ") S 1234 ..." : state, then the parent pid.
    std::string_view rest(*stat);
    rest.remove_prefix(close + 1);
    size_t i = 0;
    auto next_field = [&]() -> std::string_view {
        while (i < rest.size() && rest[i] == ' ') ++i;
        size_t b = i;
        while (i < rest.size() && rest[i] != ' ') ++i;
        return rest.substr(b, i - b);
    };
    next_field();
    return parse_pid(next_field());
}

fs::path read_image(const std::string& dir) {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink((dir + "/exe").c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
    buf.resize(static_cast<size_t>(n));
    // The kernel marks an image whose file was removed or replaced.
    static constexpr std::string_view kDeleted = " (deleted)";
    if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted) && !exists(buf))
        buf.resize(buf.size() - kDeleted.size());
    return fs::path(buf);
}

}  // namespace

Result<std::vector<ProcessEntry>> process_snapshot() {
    DIR* d = ::opendir("/proc");
    if (!d) return fail(Error::last_os().context("failed to list /proc"));
    std::vector<ProcessEntry> out;
    while (dirent* e = ::readdir(d)) {
        auto pid = parse_pid(e->d_name);
        if (!pid || *pid == 0) continue;
        std::string dir = std::string("/proc/") + e->d_name;
        auto parent = read_parent_pid(dir);
        if (!parent) continue;  // it ended meanwhile
        ProcessEntry entry;
        entry.pid = *pid;
        entry.parent_pid = *parent;
        entry.image_path = read_image(dir);
        entry.image_name = entry.image_path.filename().string();
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return out;
}

}  // namespace vv::platform
