#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/env.h"
#include "platform/known_folders.h"

namespace vv::platform {

namespace {

std::optional<std::filesystem::path> home_folder() {
    if (auto home = env_text("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* out = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
        return std::filesystem::path(out->pw_dir);
    return std::nullopt;
}

std::filesystem::path xdg_or(const char* var, const std::filesystem::path& fallback) {
    // The XDG rules ignore relative values.
    if (auto v = env_text(var); v && !v->empty() && std::filesystem::path(*v).is_absolute()) return *v;
    return fallback;
}

}  // namespace

std::optional<KnownFolders> known_folders() {
    auto home = home_folder();
    if (!home || !home->is_absolute()) return std::nullopt;
    KnownFolders k;
    k.profile = *home;
    k.roaming_app_data = xdg_or("XDG_CONFIG_HOME", *home / ".config");
    k.local_app_data = xdg_or("XDG_DATA_HOME", *home / ".local" / "share");
    return k;
}

}  // namespace vv::platform
