#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/dir.h"
#include "platform/fs.h"

namespace vv::platform {

namespace {

EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISLNK(mode)) return EntryKind::Symlink;
    return EntryKind::Other;
}

}  // namespace

Result<std::vector<DirEntry>> list_directory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(Error::last_os().context(fmt::format("failed to list {}", display(dir))));
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int e = errno;
        ::close(fd);
        return fail(Error::os(e).context(fmt::format("failed to list {}", display(dir))));
    }
    std::vector<DirEntry> out;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) {
                int err = errno;
                ::closedir(d);
                return fail(Error::os(err).context(fmt::format("failed to list {}", display(dir))));
            }
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back(DirEntry{name, dir / name, kind_of(st.st_mode)});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

std::optional<EntryKind> entry_kind(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return kind_of(st.st_mode);
}

Status create_directory_exclusive(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0777) != 0)
        return fail(Error::last_os().context(fmt::format("failed to create directory {}", display(dir))));
    return {};
}

Status remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) return fail(Error::os(ec).context(fmt::format("failed to remove {}", display(p))));
    return {};
}

Result<fs::path> canonical_path(const fs::path& p) {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) return fail(Error::last_os().context(fmt::format("failed to resolve {}", display(p))));
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

}  // namespace vv::platform
