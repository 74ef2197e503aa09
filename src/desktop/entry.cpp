#include "desktop/entry.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "support/atomic_write.h"

namespace vv::desktop {

namespace {

constexpr std::string_view kDefaultSection = "[Default Applications]";

Result<fs::path> home_folder() {
    auto folders = platform::known_folders();
    if (!folders) return fail("cannot resolve the home folder");
    return folders->profile;
}

// An XDG base folder: the variable when it holds an absolute path, else the default under home.
Result<fs::path> xdg_base(const char* var, const fs::path& fallback_below_home) {
    if (auto v = platform::env_text(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
    auto home = home_folder();
    if (!home) return std::unexpected(home.error());
    return *home / fallback_below_home;
}

bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A string value of a desktop entry: backslashes doubled (no other escapes are needed for single-line text).
Result<std::string> entry_string(std::string_view s) {
    if (has_control(s)) return fail("desktop entry values cannot hold control characters");
    std::string out;
    for (char c : s) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

Result<std::string> path_text(const fs::path& p) {
    std::string s = p.string();
    if (!text::is_valid_utf8(s)) return fail(fmt::format("path is not valid UTF-8: {}", platform::display(p)));
    return s;
}

Status write_entry(const fs::path& path, const std::string& text, bool executable) {
    if (auto st = platform::create_directories(path.parent_path()); !st) return st;
    if (auto st = support::write_file_atomically(path, text); !st) return st;
    if (executable) {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, ec);
        if (ec) return fail(fmt::format("failed to make {} executable: {}", platform::display(path), ec.message()));
    }
    return {};
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        out.push_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    return out;
}

std::string_view without_newline(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

bool is_header(std::string_view line) { return text::trim(line).starts_with('['); }

// The key of a `key=value` line, or empty for comments, blanks and headers.
std::string_view key_of(std::string_view line) {
    std::string_view t = text::trim(without_newline(line));
    if (t.empty() || t.starts_with('#') || t.starts_with('[')) return {};
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return {};
    return text::trim(t.substr(0, eq));
}

}  // namespace

Result<EntryLocations> entry_locations() {
    auto data = xdg_base("XDG_DATA_HOME", ".local/share");
    if (!data) return std::unexpected(data.error());
    auto config = xdg_base("XDG_CONFIG_HOME", ".config");
    if (!config) return std::unexpected(config.error());
    return EntryLocations{*data / "applications", *config / "mimeapps.list"};
}

Result<fs::path> desktop_folder_path() {
    if (auto v = platform::env_text("XDG_DESKTOP_DIR"); v && !v->empty() && fs::path(*v).is_absolute())
        return fs::path(*v);
    auto home = home_folder();
    if (!home) return std::unexpected(home.error());
    // user-dirs.dirs holds lines like XDG_DESKTOP_DIR="$HOME/Schreibtisch".
    if (auto config = xdg_base("XDG_CONFIG_HOME", ".config")) {
        if (auto dirs = platform::read_file(*config / "user-dirs.dirs")) {
            for (auto line : lines_of(*dirs)) {
                std::string_view t = text::trim(without_newline(line));
                if (!t.starts_with("XDG_DESKTOP_DIR=")) continue;
                t.remove_prefix(16);
                if (t.size() < 2 || t.front() != '"' || t.back() != '"') continue;
                t = t.substr(1, t.size() - 2);
                if (t.starts_with("$HOME/")) return *home / std::string(t.substr(6));
                if (t.starts_with('/')) return fs::path(std::string(t));
            }
        }
    }
    return *home / "Desktop";
}

Result<std::string> desktop_exec_arg(std::string_view arg) {
    if (arg.empty()) return std::string("\"\"");
    if (has_control(arg)) return fail("an Exec argument cannot hold control characters");
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    bool needs_quotes = arg.find_first_of(kReserved) != std::string_view::npos;
    if (needs_quotes) quoted += '"';
    for (char c : arg) {
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
    }
    if (needs_quotes) quoted += '"';
    // Field codes start with %, and the file format itself escapes backslashes.
    std::string out;
    for (char c : quoted) {
        if (c == '%') out += '%';
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string mimeapps_with_default(std::string_view text, std::string_view mime, std::string_view handler) {
    const std::string line = fmt::format("{}={};\n", mime, handler);
    std::string out;
    bool in_default = false, placed = handler.empty();
    auto place = [&] {
        if (placed) return;
        if (!out.empty() && !out.ends_with('\n')) out += '\n';
        out += line;
        placed = true;
    };
    // Blank lines at the end of the section stay after the new line.
    std::string held;
    for (auto l : lines_of(text)) {
        if (is_header(l)) {
            if (in_default) place();
            out += held;
            held.clear();
            in_default = text::trim(without_newline(l)) == kDefaultSection;
        } else if (in_default && key_of(l) == mime) {
            continue;  // the scheme's old line; the new one goes at the section's end
        } else if (in_default && text::trim(l).empty()) {
            held += l;
            continue;
        }
        out += held;
        held.clear();
        out += l;
    }
    if (in_default) place();
    out += held;
    if (!placed) {
        if (!out.empty() && !out.ends_with('\n')) out += '\n';
        if (!out.empty()) out += '\n';
        out += kDefaultSection;
        out += '\n';
        place();
    }
    return out;
}

Status desktop_integration_install(const EntryInstall& install) {
    auto where = entry_locations();
    if (!where) return std::unexpected(where.error());
    auto launcher_text = path_text(install.launcher_program);
    if (!launcher_text) return std::unexpected(launcher_text.error());
    auto manager_text = path_text(install.manager_program);
    if (!manager_text) return std::unexpected(manager_text.error());
    auto launcher = desktop_exec_arg(*launcher_text);
    if (!launcher) return std::unexpected(launcher.error());
    auto manager = desktop_exec_arg(*manager_text);
    if (!manager) return std::unexpected(manager.error());
    auto location = entry_string(install.launcher_program.parent_path().string());
    if (!location) return std::unexpected(location.error());

    const std::string shortcut = fmt::format(
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName=VerorirOveruz\nComment=启动 Codex 并接入所选中转\n"
        "Exec={}\nTerminal=false\nCategories=Development;\n",
        *launcher);
    const std::string handler = fmt::format(
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName=VerorirOveruz 链接\nExec={} %u\nTerminal=false\n"
        "NoDisplay=true\nMimeType=x-scheme-handler/{};\n",
        *manager, kUrlScheme);
    const std::string uninstall = fmt::format(
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName=卸载 VerorirOveruz\nExec={}\nTerminal=false\n"
        "NoDisplay=true\nX-VerorirOveruz-InstallLocation={}\n",
        *manager, *location);

    if (auto st = platform::create_directories(install.shortcut_folder); !st) return st;
    if (auto st = write_entry(install.shortcut_folder / kShortcutFileName, shortcut, true); !st) return st;
    if (auto st = write_entry(where->applications / kUrlHandlerFileName, handler, false); !st) return st;
    if (auto st = write_entry(where->applications / kUninstallFileName, uninstall, false); !st) return st;

    std::string mimeapps;
    if (platform::exists(where->mimeapps)) {
        auto current = platform::read_file(where->mimeapps);
        if (!current) return std::unexpected(current.error());
        mimeapps = std::move(*current);
    }
    const std::string mime = fmt::format("x-scheme-handler/{}", kUrlScheme);
    std::string next = mimeapps_with_default(mimeapps, mime, kUrlHandlerFileName);
    if (next == mimeapps) return {};
    if (auto st = platform::create_directories(where->mimeapps.parent_path()); !st) return st;
    return support::write_file_atomically(where->mimeapps, next);
}

}  // namespace vv::desktop
