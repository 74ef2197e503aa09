#include "platform/process_files.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <climits>
#include <unistd.h>

namespace vv::platform {

bool process_exists(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

namespace {

std::optional<std::uint64_t> boot_time() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            std::uint64_t t = 0;
            if (in >> t) return t;
            return std::nullopt;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return std::nullopt;
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    if (!process_exists(pid)) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name (field 2) may hold spaces and parentheses: fields are
    // counted after its last ")".
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    std::uint64_t ticks = 0;
    for (int i = 3; i <= 22; ++i) {  // field 3 (state) first; the start time is field 22
        if (!(fields >> field)) return std::nullopt;
        if (i == 22) {
            auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
            if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
        }
    }
    long hz = ::sysconf(_SC_CLK_TCK);
    auto boot = boot_time();
    if (hz <= 0 || !boot) return std::nullopt;
    return *boot + ticks / static_cast<std::uint64_t>(hz);
}

std::optional<FileId> file_id(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

// Whether the descriptor's flags (its fdinfo) open it for writing.
bool descriptor_writes(const std::string& fdinfo) {
    std::ifstream info(fdinfo);
    std::string key, value;
    while (info >> key >> value) {
        if (key != "flags:") continue;
        unsigned long flags = 0;
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), flags, 8);
        return ec == std::errc() && (flags & O_ACCMODE) != O_RDONLY;
    }
    return false;
}

// The regular files other processes hold open for writing, among the
// descriptors `wanted` lets through (given the descriptor's /proc path).
std::set<FileId> writers_among(const std::function<bool(const std::string& fd)>& wanted) {
    std::set<FileId> out;
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (auto* p = ::readdir(proc)) {
        if (!all_digits(p->d_name) || self == p->d_name) continue;
        const std::string base = std::string("/proc/") + p->d_name;
        DIR* fds = ::opendir((base + "/fd").c_str());
        if (!fds) continue;
        while (auto* f = ::readdir(fds)) {
            if (!all_digits(f->d_name)) continue;
            const std::string fd = base + "/fd/" + f->d_name;
            if (!wanted(fd)) continue;
            struct stat st {};
            if (::stat(fd.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (descriptor_writes(base + "/fdinfo/" + f->d_name))
                out.insert({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return out;
}

}  // namespace

std::set<FileId> files_open_for_writing_by_others(const std::vector<std::filesystem::path>& among) {
    std::set<std::string> names;
    for (const auto& p : among) {
        std::error_code ec;
        auto c = std::filesystem::canonical(p, ec);
        if (!ec) names.insert(c.string());
    }
    if (names.empty()) return {};
    char link[PATH_MAX];
    return writers_among([&](const std::string& fd) {
        const ssize_t n = ::readlink(fd.c_str(), link, sizeof link);
        return n > 0 && n < static_cast<ssize_t>(sizeof link) && names.contains(std::string(link, n));
    });
}

std::set<FileId> files_open_for_writing_by_others() {
    return writers_among([](const std::string&) { return true; });
}

}  // namespace vv::platform
