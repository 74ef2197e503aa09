#include "launcher/watcher.h"

#include <algorithm>
#include <map>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/port_owner.h"
#include "platform/process.h"
#include "support/app_paths.h"
#include "support/event_log.h"

namespace vv::launcher {


std::vector<ProcessSnapshotEntry> process_list_snapshot() {
    std::vector<ProcessSnapshotEntry> out;
    auto snap = platform::process_snapshot();
    if (!snap) return out;
    out.reserve(snap->size());
    for (auto& p : *snap) {
        ProcessSnapshotEntry e;
        e.pid = p.pid;
        e.parent_pid = p.parent_pid;
        e.image_name = p.image_name;
        if (!p.image_path.empty()) e.image_path = platform::display(p.image_path);
        e.user_id = platform::process_user_id(p.pid);
        out.push_back(std::move(e));
    }
    return out;
}

bool process_terminate(std::uint32_t pid) { return platform::process_terminate_by_id(pid).has_value(); }

namespace {

void sort_unique(std::vector<std::uint32_t>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

std::string backslashed(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

// "/" to "\", full Unicode lower-casing.
std::string normalize_path_text(std::string_view s) { return text::to_lower_unicode(backslashed(s)); }

// A Codex install's program as an ancestor: any name the app folder rule
// knows ("codex.exe" and "chatgpt.exe" in any case, this platform's names).
bool is_codex_ancestor_image(std::string_view name) { return support::app_paths_is_codex_exe_name(name); }

bool is_windows_program_name(std::string_view name) {
    return name.size() > 4 && text::iequals_ascii(name.substr(name.size() - 4), ".exe");
}

// A Codex desktop process by its image name: the Windows install's
// "Codex.exe" exactly, or one of this platform's names of the program that
// the app folder rule knows ("ChatGPT", "chatgpt", "codex-launcher").
bool is_codex_image_name(std::string_view name) {
    if (name == kCodexImageName) return true;
    return !is_windows_program_name(name) && support::app_paths_is_codex_exe_name(name);
}

}  // namespace

bool codex_packaged_path_match(std::string_view path_text) {
    std::string p = text::to_lower_ascii(backslashed(path_text));
    static constexpr std::string_view kMarker = "\\windowsapps\\";
    size_t at = p.find(kMarker);
    if (at == std::string::npos) return false;
    std::string_view rest = std::string_view(p).substr(at + kMarker.size());
    size_t slash = rest.find('\\');
    if (slash == std::string_view::npos) return false;
    std::string_view folder = rest.substr(0, slash);
    bool package = support::app_paths_package_of_dir(folder).has_value() ||
                   (folder.size() >= 23 && folder.starts_with("openai.chatgpt-desktop_"));
    if (!package) return false;
    rest.remove_prefix(slash + 1);
    if (!rest.starts_with("app\\") || rest.starts_with("app\\resources\\")) return false;
    std::string_view last = std::string_view(p).substr(p.rfind('\\') + 1);
    return support::app_paths_is_codex_exe_name(last);
}

std::vector<std::uint32_t> codex_process_ids_filter(const std::vector<ProcessSnapshotEntry>& entries) {
    std::vector<std::uint32_t> ids;
    for (const auto& e : entries)
        if (e.image_path && codex_packaged_path_match(*e.image_path)) ids.push_back(e.pid);
    for (const auto& e : entries)
        if (is_codex_image_name(e.image_name)) ids.push_back(e.pid);
    sort_unique(ids);
    return ids;
}

std::vector<std::uint32_t> codex_process_ids() { return codex_process_ids_filter(process_list_snapshot()); }

bool codex_path_in_app_dir(std::string_view path_text, const fs::path& app_dir) {
    std::string dir = normalize_path_text(platform::display(app_dir));
    while (!dir.empty() && dir.back() == '\\') dir.pop_back();
    if (dir.empty()) return false;
    return normalize_path_text(path_text).starts_with(dir + "\\");
}

std::vector<std::uint32_t> codex_app_dir_path_match(const std::vector<ProcessSnapshotEntry>& entries,
                                                    const fs::path& app_dir) {
    auto under = [&](const std::optional<std::string>& path) { return path && codex_path_in_app_dir(*path, app_dir); };

    std::map<std::uint32_t, const ProcessSnapshotEntry*> by_pid;
    for (const auto& e : entries) by_pid.emplace(e.pid, &e);

    std::vector<std::uint32_t> ids;
    for (const auto& e : entries) {
        if (!under(e.image_path)) continue;
        std::set<std::uint32_t> visited;
        std::uint32_t next = e.parent_pid;
        while (true) {
            if (next == 0 || !visited.insert(next).second) break;
            auto it = by_pid.find(next);
            if (it == by_pid.end()) break;
            const ProcessSnapshotEntry& ancestor = *it->second;
            if (platform::is_launcher_image_name(ancestor.image_name)) {
                ids.push_back(e.pid);
                break;
            }
            if (is_codex_ancestor_image(ancestor.image_name) && !under(ancestor.image_path)) break;
            next = ancestor.parent_pid;
        }
    }
    sort_unique(ids);
    return ids;
}

namespace {

// Only this user's processes: another user's copy of a shared install is
// not ours to wait for or to stop, even where the system would allow it.
void keep_own_user(std::vector<std::uint32_t>& ids, const std::vector<ProcessSnapshotEntry>& entries) {
    const std::uint32_t me = platform::current_user_id();
    std::erase_if(ids, [&](std::uint32_t pid) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.pid == pid; });
        return it == entries.end() || it->user_id != me;
    });
}

}  // namespace

std::vector<std::uint32_t> codex_process_ids_in_app_dir(const fs::path& app_dir) {
    auto entries = process_list_snapshot();
    auto ids = codex_app_dir_path_match(entries, app_dir);
    keep_own_user(ids, entries);
    return ids;
}

std::vector<std::uint32_t> codex_process_ids_from_app_dir(const fs::path& app_dir) {
    auto entries = process_list_snapshot();
    std::vector<std::uint32_t> ids;
    for (const auto& e : entries)
        if (e.image_path && codex_path_in_app_dir(*e.image_path, app_dir)) ids.push_back(e.pid);
    keep_own_user(ids, entries);
    return ids;
}

void watcher_stop_and_wait(std::vector<std::uint32_t> ids) {
    if (ids.empty()) return;
    for (auto pid : ids) (void)process_terminate(pid);
    auto deadline = std::chrono::steady_clock::now() + kStopWaitTimeout;
    while (true) {
        std::vector<std::uint32_t> remaining;
        for (auto pid : ids)
            if (platform::process_running(pid)) remaining.push_back(pid);
        if (remaining.empty()) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)support::log_event("watcher.stop_wait_timeout",
                                     Json{{"remaining_process_ids", remaining}, {"timeout_ms", kStopWaitTimeout.count()}});
            return;
        }
        std::this_thread::sleep_for(kStopWaitPoll);
    }
}

bool codex_processes_stop(const fs::path& app_dir) {
    auto ids = codex_process_ids_in_app_dir(app_dir);
    watcher_stop_and_wait(ids);
    for (auto pid : ids)
        if (platform::process_running(pid)) return false;
    return true;
}

}  // namespace vv::launcher
