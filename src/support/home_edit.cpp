#include "support/home_edit.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/dir.h"
#include "platform/file_copy.h"
#include "platform/fs.h"
#include "support/event_log.h"

namespace vv::support {

namespace {

// Finishes the open records of one journal, logging each, into `out`.
Status finish_into(EditJournal& journal, const EditHandlers& handlers, std::vector<FinishedEdit>& out) {
    auto finished = finish_open_edits(journal, handlers);
    if (!finished)
        return fail(fmt::format("上次中断的本地数据编辑未能完成：{}", finished.error().message()));
    for (auto& f : *finished) {
        (void)log_event("home_edit.finished", Json{{"journal", platform::display(journal.dir())},
                                                   {"kind", f.kind},
                                                   {"outcome", edit_outcome_name(f.outcome)},
                                                   {"note", f.note}});
        out.push_back(std::move(f));
    }
    return {};
}

// The random part of a temporary name (platform::random_suffix).
constexpr std::size_t kTempSuffixDigits = 16;

// Whether a name is one of a temporary file of a rollout write; the name
// without ".tmp" when it is.
std::optional<std::string_view> rollout_temp_stem(std::string_view name) {
    constexpr std::string_view kTmp = ".tmp", kJsonl = ".jsonl", kRollout = "rollout-";
    if (!name.ends_with(kTmp)) return std::nullopt;
    std::string_view stem = name.substr(0, name.size() - kTmp.size());
    std::string_view rest = stem;
    if (rest.starts_with('.')) rest.remove_prefix(1);
    if (!rest.starts_with(kRollout) || rest.size() < kTempSuffixDigits + 1) return std::nullopt;
    std::string_view hex = rest.substr(rest.size() - kTempSuffixDigits);
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    rest.remove_suffix(kTempSuffixDigits);
    if (!rest.ends_with('.')) return std::nullopt;
    rest.remove_suffix(1);
    if (!rest.ends_with(kJsonl)) return std::nullopt;
    return stem;
}

void remove_rollout_temps_below(const fs::path& dir) {
    auto entries = platform::list_directory(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
        if (e.kind == platform::EntryKind::Directory) {
            remove_rollout_temps_below(e.path);
            continue;
        }
        if (e.kind != platform::EntryKind::File) continue;
        // The exact name as the prefix: only this file can match.
        if (auto stem = rollout_temp_stem(e.name)) (void)platform::remove_stale_temp_files(dir, *stem, ".tmp");
    }
}

std::string notes_of(const std::vector<FinishedEdit>& finished) {
    std::string out;
    for (const auto& f : finished)
        if (!f.note.empty()) out += (out.empty() ? "" : "；") + f.note;
    return out;
}

}  // namespace

fs::path home_edit_lock_path(const fs::path& codex_home) { return codex_home / "backups_state" / "edits.lock"; }

fs::path home_journal_dir(const fs::path& codex_home) { return codex_home / "backups_state" / "journal"; }

Result<platform::FileLock> lock_home_edits(const fs::path& codex_home) {
    const fs::path path = home_edit_lock_path(codex_home);
    // Every edit starts here: a home it may not write gets one clear answer
    // instead of whichever file's write fails first.
    if (platform::is_directory(codex_home) && !platform::directory_writable(codex_home))
        return fail(fmt::format("{}：{}", kHomeReadOnly, platform::display(codex_home)));
    if (auto st = platform::create_directories(path.parent_path(), platform::FileAccess::UserOnly); !st) {
        if (!platform::directory_writable(path.parent_path().parent_path()) ||
            (platform::is_directory(path.parent_path()) && !platform::directory_writable(path.parent_path())))
            return fail(fmt::format("{}：{}", kHomeReadOnly, platform::display(codex_home)));
        return fail(st.error());
    }
    auto lock = platform::file_lock_wait_for(path, kHomeEditLockWait, platform::FileAccess::UserOnly);
    if (!lock) return fail(lock.error());
    if (!*lock) return fail("另一个本地数据编辑正在进行，请稍后重试");
    return std::move(**lock);
}

void remove_stray_rollout_temps(const fs::path& codex_home) {
    for (const char* folder : {"sessions", "archived_sessions"})
        if (platform::is_directory(codex_home / folder)) remove_rollout_temps_below(codex_home / folder);
}

Result<HomeEdit> open_home_edit(const fs::path& codex_home, const EditHandlers& handlers, HomeEditOptions options) {
    auto home_lock = lock_home_edits(codex_home);
    if (!home_lock) return fail(home_lock.error());
    std::vector<FinishedEdit> finished;
    // An earlier version's records are older than any in the home's journal:
    // they go first. Such a folder may be shared by several homes, so its own
    // lock (taken by open) keeps it apart from an edit of another home.
    for (const auto& dir : options.earlier_journals) {
        if (!platform::is_directory(dir)) continue;
        auto earlier = EditJournal::open(dir, options.seam);
        if (!earlier) return fail(earlier.error());
        if (auto st = finish_into(*earlier, handlers, finished); !st) return fail(st.error());
    }
    auto journal = EditJournal::open(home_journal_dir(codex_home), std::move(options.seam));
    if (!journal) return fail(journal.error());
    if (auto st = finish_into(*journal, handlers, finished); !st) return fail(st.error());
    // An edit cut short may have left a temporary copy of a conversation.
    if (!finished.empty()) remove_stray_rollout_temps(codex_home);
    std::string note = notes_of(finished);
    return HomeEdit{std::move(*home_lock), std::move(*journal), std::move(finished), std::move(note)};
}

Result<std::vector<FinishedEdit>> finish_home_edits(const fs::path& codex_home, const EditHandlers& handlers,
                                                    HomeEditOptions options) {
    remove_stray_rollout_temps(codex_home);
    bool any = platform::is_directory(home_journal_dir(codex_home));
    for (const auto& dir : options.earlier_journals) any = any || platform::is_directory(dir);
    if (!any) return std::vector<FinishedEdit>();
    auto edit = open_home_edit(codex_home, handlers, std::move(options));
    if (!edit) return fail(edit.error());
    return std::move(edit->finished);
}

std::string with_edit_note(std::string message, const std::string& note) {
    if (note.empty()) return message;
    return fmt::format("{}（{}）", message, note);
}

}  // namespace vv::support
