#include "support/app_paths.h"

#include <algorithm>
#include <cerrno>

#include "common/text.h"
#include "platform/dir.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/codex_home.h"
#include "support/event_log.h"

namespace vv::support {

namespace {

using platform::EntryKind;

// The fixed WindowsApps root: C:\Program Files\WindowsApps with the drive as the file-system root.
const fs::path kDefaultWindowsAppsRoot = fs::path("/") / "Program Files" / "WindowsApps";

// Per-user install folders under LOCALAPPDATA, as components.
const std::vector<std::vector<std::string_view>> kFirstPassFolders = {{"Programs", "Codex"},
                                                                      {"Programs", "OpenAI", "Codex"}};
const std::vector<std::vector<std::string_view>> kSecondPassFolders = {{"OpenAI", "Codex", "bin"},
                                                                       {"OpenAI", "Codex"}};

const std::vector<std::string> kPackagedAppLookupArgs = {
    "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
    "$names=@('OpenAI.Codex','OpenAI.CodexBeta'); Get-AppxPackage | Where-Object { $names -contains $_.Name } | "
    "Sort-Object Version -Descending | Select-Object -First 1 -ExpandProperty InstallLocation"};

fs::path join(const fs::path& base, const std::vector<std::string_view>& parts) {
    fs::path p = base;
    for (auto part : parts) p /= std::string(part);
    return p;
}

// The path without trailing separators (the root itself stays).
fs::path strip_trailing(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

std::string last_component(const fs::path& p) { return strip_trailing(p).filename().string(); }

std::optional<fs::path> parent_of(const fs::path& p) {
    fs::path s = strip_trailing(p);
    if (s == s.root_path()) return std::nullopt;
    fs::path parent = s.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

bool is_bundle(const fs::path& p) {
    fs::path s = strip_trailing(p);
    return s.filename() != s.root_path() && s.extension() == ".app";
}

// Pieces of a path text split at "/" and "\" (empty pieces kept).
std::vector<std::string_view> split_path_text(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/' || text[i] == '\\') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

const PackageFamily* family_of_folder(const fs::path& folder) {
    auto name = app_paths_package_folder_name(folder.string());
    if (!name) return nullptr;
    auto pkg = app_paths_package_of_dir(*name);
    return pkg ? pkg->family : nullptr;
}

// An app directory of a test instance, or the answer "none" for a broken one.
struct InstanceAnswer {
    bool decided = false;
    std::optional<fs::path> app;
};

InstanceAnswer from_test_instance() {
    auto loaded = test_instance_load();
    if (!loaded) {
        log_event("app_paths.test_instance_invalid", Json{{"error", loaded.error().chain_text()}});
        return {true, std::nullopt};
    }
    if (*loaded) return {true, fs::path((*loaded)->appPath)};
    return {};
}

// Whether some folder component of `p` from the end is a package folder, and its version.
std::optional<std::string> version_from_package_component(const fs::path& d) {
    const std::string text = d.string();
    auto pieces = split_path_text(text);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (it->empty()) continue;
        if (auto pkg = app_paths_package_of_dir(*it)) {
            if (!pkg->version.empty()) return pkg->version;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Two or more "."-separated runs of ASCII digits, such as 26.305.1.
bool looks_like_version(std::string_view s) {
    auto pieces = text::split(s, '.');
    if (pieces.size() < 2) return false;
    for (auto p : pieces) {
        if (p.empty()) return false;
        for (char c : p)
            if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<std::string> version_from_name_or_target(const fs::path& p) {
    std::string name = last_component(p);
    if (looks_like_version(name)) return name;
    if (auto canon = platform::canonical_path(p)) {
        std::string target = last_component(*canon);
        if (looks_like_version(target)) return target;
    }
    return std::nullopt;
}

std::optional<std::string> version_file(const fs::path& dir) {
    auto content = platform::read_file(dir / "version");
    if (!content) return std::nullopt;
    std::string v = text::trimmed(*content);
    if (v.empty()) return std::nullopt;
    return v;
}

}  // namespace

// ---- the pieces ------------------------------------------------------------------

bool app_paths_is_codex_exe_name(std::string_view name) {
    return name == "ChatGPT" || name == "chatgpt" || name == "codex-launcher" || text::iequals_ascii(name, "codex.exe") ||
           text::iequals_ascii(name, "chatgpt.exe");
}

std::optional<PackageFolder> app_paths_package_of_dir(std::string_view name) {
    for (const auto& family : kPackageFamilies) {
        if (name.size() <= family.name.size() || !text::iequals_ascii(name.substr(0, family.name.size()), family.name) ||
            name[family.name.size()] != '_')
            continue;
        std::string_view after = name.substr(family.name.size() + 1);
        size_t end = after.find('_');
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view version = after.substr(0, end);
        std::string_view rest = after.substr(end);  // from the "_" that ends the version
        size_t last = rest.rfind("__");
        if (last == std::string_view::npos) return std::nullopt;
        return PackageFolder{&family, std::string(version), std::string(rest.substr(last + 2))};
    }
    return std::nullopt;
}

std::optional<std::string> app_paths_package_folder_name(std::string_view path_text) {
    auto pieces = split_path_text(path_text);
    auto it = pieces.rbegin();
    auto next_nonempty = [&]() -> std::optional<std::string_view> {
        while (it != pieces.rend() && it->empty()) ++it;
        if (it == pieces.rend()) return std::nullopt;
        return *it++;
    };
    auto piece = next_nonempty();
    if (piece && text::iequals_ascii(*piece, "app")) piece = next_nonempty();
    if (!piece) return std::nullopt;
    return std::string(*piece);
}

std::optional<VersionKey> app_paths_package_version(std::string_view version) {
    VersionKey key;
    for (auto piece : text::split(version, '.')) {
        auto v = text::decimal_u64(piece, 0xFFFFFFFFull);
        if (!v) return std::nullopt;
        key.push_back(static_cast<std::uint32_t>(*v));
    }
    if (key.empty()) return std::nullopt;
    return key;
}

std::optional<fs::path> app_paths_find_executable(const fs::path& folder) {
    auto try_names = [&](auto const& names) -> std::optional<fs::path> {
        for (auto name : names) {
            fs::path candidate = folder / std::string(name);
            if (platform::exists(candidate)) return candidate;
        }
        return std::nullopt;
    };
    if (const PackageFamily* family = family_of_folder(folder)) return try_names(family->executables);
    return try_names(kDefaultExecutables);
}

std::optional<std::string> app_paths_plist_string(const fs::path& bundle, std::string_view key) {
    auto content = platform::read_file(bundle / "Contents" / "Info.plist");
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    std::string marker = "<key>" + std::string(key) + "</key>";
    size_t k = content->find(marker);
    if (k == std::string::npos) return std::nullopt;
    size_t open = content->find("<string>", k + marker.size());
    if (open == std::string::npos) return std::nullopt;
    open += 8;
    size_t close = content->find("</string>", open);
    if (close == std::string::npos) return std::nullopt;
    std::string value = text::trimmed(std::string_view(*content).substr(open, close - open));
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> first_nonempty_line(std::string_view text) {
    for (auto line : text::split_lines(text)) {
        std::string t = text::trimmed(line);
        if (!t.empty()) return t;
    }
    return std::nullopt;
}

// ---- comparison ------------------------------------------------------------------

std::string app_paths_normalize(std::string_view input) {
    std::string s = text::trimmed(input);
    std::replace(s.begin(), s.end(), '\\', '/');
    s = text::to_lower_unicode(s);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.size() > 4 && s.ends_with("/app")) s.resize(s.size() - 4);
    return s;
}

bool app_paths_same_app(std::string_view a, std::string_view b) { return app_paths_normalize(a) == app_paths_normalize(b); }

// ---- what a path stands for -------------------------------------------------------

std::optional<fs::path> app_paths_executable_in_dir(const fs::path& path) {
    if (path.empty()) return std::nullopt;
    if (app_paths_is_codex_exe_name(last_component(path))) return parent_of(path);
    if (is_bundle(path)) return path;
    if (platform::is_regular_file(path)) return parent_of(path);
    if (app_paths_find_executable(path)) return path;
    fs::path nested = path / "app";
    if (platform::is_directory(nested) && app_paths_find_executable(nested)) return nested;
    if (platform::is_directory(path)) return path;
    return std::nullopt;
}

fs::path app_paths_app_executable(const fs::path& app_dir) {
    if (is_bundle(app_dir)) {
        fs::path macos = app_dir / "Contents" / "MacOS";
        auto name = app_paths_plist_string(app_dir, "CFBundleExecutable");
        if (name && name->find('/') == std::string::npos && name->find('\\') == std::string::npos) return macos / *name;
        return macos / "Codex";
    }
    if (auto found = app_paths_find_executable(app_dir)) return *found;
    if (const PackageFamily* family = family_of_folder(app_dir)) return app_dir / std::string(family->executables[0]);
    return app_dir / "Codex.exe";
}

std::optional<std::string> app_paths_app_version(const fs::path& app_dir) {
    if (is_bundle(app_dir)) {
        if (auto v = app_paths_plist_string(app_dir, "CFBundleShortVersionString")) return v;
        return app_paths_plist_string(app_dir, "CFBundleVersion");
    }
    fs::path d = app_dir;
    if (text::iequals_ascii(last_component(app_dir), "app")) {
        auto parent = parent_of(app_dir);
        if (!parent) return std::nullopt;
        d = *parent;
    }
    if (auto v = version_from_package_component(d)) return v;
    if (auto v = version_from_name_or_target(d)) return v;
    if (auto v = version_from_name_or_target(app_dir)) return v;
    if (auto v = version_file(d)) return v;
    return version_file(app_dir);
}

std::optional<std::string> app_paths_app_user_model_id(const fs::path& app_dir) {
    auto name = app_paths_package_folder_name(app_dir.string());
    if (!name) return std::nullopt;
    auto pkg = app_paths_package_of_dir(*name);
    if (!pkg || pkg->publisher_id.empty()) return std::nullopt;
    return std::string(pkg->family->name) + "_" + pkg->publisher_id + "!" + std::string(pkg->family->application_id);
}

// ---- packaged copies ---------------------------------------------------------------

std::vector<fs::path> app_paths_windows_apps_roots() {
    std::vector<fs::path> roots;
    for (const char* var : {"ProgramFiles", "ProgramW6432"}) {
        auto v = platform::env_read(var);
        // An empty or relative value would put the root in the working directory.
        if (v.is_set() && fs::path(v.value).is_absolute()) roots.push_back(fs::path(v.value) / "WindowsApps");
    }
    roots.push_back(kDefaultWindowsAppsRoot);
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    return roots;
}

std::optional<PackageCandidate> app_paths_newest_package_in_root(const fs::path& root) {
    auto entries = platform::list_directory(root);
    if (!entries) return std::nullopt;
    std::vector<PackageCandidate> candidates;
    for (const auto& e : *entries) {
        if (e.kind != EntryKind::Directory) continue;
        auto pkg = app_paths_package_of_dir(e.name);
        if (!pkg) continue;
        auto key = app_paths_package_version(pkg->version);
        if (!key) continue;
        fs::path app = e.path / "app";
        if (platform::is_directory(app)) {
            candidates.push_back({app, *key});
            continue;
        }
        for (auto exe : pkg->family->executables) {
            if (platform::is_regular_file(e.path / std::string(exe))) {
                candidates.push_back({e.path, *key});
                break;
            }
        }
    }
    if (candidates.empty()) return std::nullopt;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const PackageCandidate& a, const PackageCandidate& b) { return a.key < b.key; });
    return candidates.back();
}

std::optional<fs::path> app_paths_packaged_app_lookup(std::chrono::milliseconds time_limit) {
    platform::RunOptions options;
    options.time_limit = time_limit;
    options.stdout_limit = 64 * 1024;
    auto out = platform::run_program("powershell", kPackagedAppLookupArgs, options);
    if (!out) {
        // No PowerShell at all is the normal case off Windows; anything else is worth a line.
        if (out.error().first_os_code() != ENOENT)
            log_event("app_paths.packaged_lookup_failed", Json{{"error", out.error().chain_text()}});
        return std::nullopt;
    }
    if (!out->status.success()) {
        log_event("app_paths.packaged_lookup_failed",
                  Json{{"exitCode", out->status.code ? Json(*out->status.code) : Json(nullptr)}});
        return std::nullopt;
    }
    auto line = first_nonempty_line(text::lossy_utf8(out->stdout_bytes));
    if (!line) return std::nullopt;
    return app_paths_executable_in_dir(fs::path(*line));
}

std::optional<fs::path> app_paths_find_packaged_app() {
    std::optional<PackageCandidate> best;
    for (const auto& root : app_paths_windows_apps_roots()) {
        auto candidate = app_paths_newest_package_in_root(root);
        // A later root wins a tie.
        if (candidate && (!best || best->key <= candidate->key)) best = std::move(candidate);
    }
    if (best) return best->app_dir;
    return app_paths_packaged_app_lookup(kPackagedAppLookupTimeLimit);
}

// ---- per-user installs -------------------------------------------------------------

std::optional<fs::path> app_paths_find_installed_app() {
    auto local = platform::env_read("LOCALAPPDATA");
    if (!local.is_set() || !fs::path(local.value).is_absolute()) return std::nullopt;
    fs::path base(local.value);
    for (const auto& parts : kFirstPassFolders) {
        fs::path folder = join(base, parts);
        auto entries = platform::list_directory(folder);
        if (!entries) continue;
        bool holds_exe = std::any_of(entries->begin(), entries->end(), [](const platform::DirEntry& e) {
            return e.kind == EntryKind::File && (e.name == "Codex.exe" || e.name == "ChatGPT.exe");
        });
        if (!holds_exe) continue;
        if (auto dir = app_paths_executable_in_dir(folder)) return dir;
    }
    for (const auto& parts : kSecondPassFolders) {
        auto dir = app_paths_executable_in_dir(join(base, parts));
        if (dir && platform::exists(app_paths_app_executable(*dir))) return dir;
    }
    return std::nullopt;
}

// ---- resolution ------------------------------------------------------------------

namespace {
// The discovery after the test instance has been looked at.
std::optional<fs::path> discover_installed(const std::optional<fs::path>& given) {
    if (given) return app_paths_executable_in_dir(*given);
    if (auto packaged = app_paths_find_packaged_app()) return packaged;
    return app_paths_find_installed_app();
}
}  // namespace

std::optional<fs::path> app_paths_discover_codex_app(const std::optional<fs::path>& given) {
    if (auto instance = from_test_instance(); instance.decided) return instance.app;
    return discover_installed(given);
}

std::optional<fs::path> app_paths_resolve_codex_app(const std::optional<fs::path>& given,
                                                    const std::optional<std::string>& saved) {
    if (auto instance = from_test_instance(); instance.decided) return instance.app;
    if (given) return app_paths_executable_in_dir(*given);
    if (saved) {
        std::string trimmed = text::trimmed(*saved);
        if (!trimmed.empty()) {
            if (auto dir = app_paths_executable_in_dir(fs::path(trimmed))) return dir;
        }
    }
    return discover_installed(std::nullopt);
}

}  // namespace vv::support
