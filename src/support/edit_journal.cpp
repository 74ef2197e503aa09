#include "support/edit_journal.h"

#include <cerrno>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/time.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "support/atomic_write.h"
#include "support/event_log.h"

namespace vv::support {

namespace {

constexpr const char* kLockName = "journal.lock";
constexpr const char* kRecordSuffix = ".json";
constexpr const char* kSetAsideSuffix = ".bad";

const char* phase_name(JournalPhase p) { return p == JournalPhase::Changing ? "changing" : "prepared"; }

fs::path record_path(const fs::path& dir, const std::string& id) { return dir / (id + kRecordSuffix); }

// A record file's content; none when it is not a record of this journal.
std::optional<JournalRecord> parse_record(std::string_view id, std::string_view text) {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    const std::string* kind = json::string_member(*v, "kind");
    const std::string* phase = json::string_member(*v, "phase");
    const Json* plan = json::member(*v, "plan");
    const Json* created = json::member(*v, "created_at_ms");
    if (!kind || kind->empty() || !phase || (*phase != "prepared" && *phase != "changing") || !plan) return std::nullopt;
    JournalRecord r;
    r.id = std::string(id);
    r.kind = *kind;
    r.phase = *phase == "changing" ? JournalPhase::Changing : JournalPhase::Prepared;
    r.created_at_ms = created && created->is_number_unsigned() ? created->get<std::uint64_t>() : 0;
    r.plan = *plan;
    return r;
}

}  // namespace

const char* edit_outcome_name(EditOutcome o) {
    switch (o) {
        case EditOutcome::RolledForward: return "rolled_forward";
        case EditOutcome::RolledBack: return "rolled_back";
        case EditOutcome::SetAside: return "set_aside";
    }
    return "rolled_forward";
}

fs::path journal_set_aside_dir(const fs::path& journal_dir) {
    fs::path dir = journal_dir;
    if (!dir.has_filename()) dir = dir.parent_path();
    dir += "-set-aside";
    return dir;
}

bool retry_may_succeed(const Error& e) {
    // Texts of passing states as the database library and this program's own
    // edits give them.
    static constexpr std::string_view kPassing[] = {"database is locked", "database table is locked",
                                                    "database is busy", "另一个本地数据编辑正在进行",
                                                    "正在被其他程序写入"};
    for (const Error* level = &e; level; level = level->cause()) {
        if (auto code = level->os_code()) {
            switch (*code) {
                case EAGAIN: case EBUSY: case EINTR: case ENOSPC: case EDQUOT: case ETXTBSY:
                case EMFILE: case ENFILE: case ENOMEM: return true;
                default: break;
            }
        }
        for (auto text : kPassing)
            if (level->message().find(text) != std::string::npos) return true;
    }
    return false;
}

Result<EditJournal> EditJournal::open(const fs::path& dir, StepSeam seam) {
    if (auto st = platform::create_directories(dir, platform::FileAccess::UserOnly); !st)
        return fail(st.error().context(fmt::format("failed to create journal directory {}", platform::display(dir))));
    auto lock = platform::file_lock_wait_for(dir / kLockName, kJournalLockWait, platform::FileAccess::UserOnly);
    if (!lock) return fail(lock.error());
    if (!*lock) return fail("另一个本地数据编辑正在进行，请稍后重试");
    // Temporary records of edits killed while writing one.
    (void)platform::remove_stale_temp_files(dir, ".", ".tmp");
    return EditJournal(dir, std::move(**lock), std::move(seam));
}

Result<std::vector<JournalRecord>> EditJournal::open_records() const {
    auto entries = platform::list_directory(dir_);
    if (!entries) return fail(entries.error());
    std::vector<JournalRecord> out;
    // Names start with the creation time in milliseconds, and the listing is
    // sorted by name: oldest first.
    for (const auto& e : *entries) {
        if (e.kind != platform::EntryKind::File || !e.name.ends_with(kRecordSuffix) || e.name.starts_with("."))
            continue;
        std::string id = e.name.substr(0, e.name.size() - std::string_view(kRecordSuffix).size());
        auto text = platform::read_file(e.path);
        if (!text) return fail(text.error());
        auto record = parse_record(id, *text);
        if (!record) {
            fs::path aside = e.path;
            aside += kSetAsideSuffix;
            // A record that cannot be set aside is met again by every later
            // edit: said in the log each time, never run.
            if (auto st = platform::rename_path(e.path, aside); !st)
                (void)log_event("edit_journal.unreadable_record_kept",
                                Json{{"path", platform::display(e.path)}, {"error", st.error().chain_text()}});
            continue;
        }
        out.push_back(std::move(*record));
    }
    return out;
}

Status EditJournal::write(const JournalRecord& record) const {
    Json body = Json::object();
    body["kind"] = record.kind;
    body["phase"] = phase_name(record.phase);
    body["created_at_ms"] = record.created_at_ms;
    body["plan"] = record.plan;
    auto text = json::to_pretty(body);
    if (!text) return fail(text.error());
    return write_file_atomically(record_path(dir_, record.id), *text, platform::FileAccess::UserOnly);
}

Result<JournalRecord> EditJournal::begin(std::string kind, Json plan) {
    JournalRecord r;
    r.created_at_ms = timefmt::now_unix_ms();
    r.id = fmt::format("{:013}-{}", r.created_at_ms, platform::random_suffix());
    r.kind = std::move(kind);
    r.phase = JournalPhase::Prepared;
    r.plan = std::move(plan);
    if (auto st = write(r); !st) return fail(st.error());
    step(r, "prepared");
    return r;
}

Status EditJournal::mark_changing(JournalRecord& record) {
    record.phase = JournalPhase::Changing;
    if (auto st = write(record); !st) return st;
    step(record, "changing");
    return {};
}

Status EditJournal::close(const JournalRecord& record) {
    if (auto st = platform::remove_file(record_path(dir_, record.id)); !st && st.error().os_code() != ENOENT)
        return st;
    return {};
}

void EditJournal::step(const JournalRecord& record, std::string_view step) const {
    if (seam_) seam_(record.kind, step);
}

namespace {

// Moves a record that cannot be finished out of the journal; the note names
// where it went.
Result<std::string> set_record_aside(const EditJournal& journal, const JournalRecord& r, const Error& why) {
    const fs::path aside_dir = journal_set_aside_dir(journal.dir());
    const fs::path from = record_path(journal.dir(), r.id);
    const fs::path to = record_path(aside_dir, r.id);
    if (auto st = platform::create_directories(aside_dir, platform::FileAccess::UserOnly); !st) return fail(st.error());
    if (auto st = platform::rename_path(from, to); !st) return fail(st.error());
    (void)log_event("edit_journal.record_set_aside", Json{{"kind", r.kind},
                                                          {"path", platform::display(to)},
                                                          {"error", why.chain_text()}});
    return fmt::format("上次中断的编辑无法完成，已另存：{}", platform::display(to));
}

}  // namespace

Result<std::vector<FinishedEdit>> finish_open_edits(EditJournal& journal,
                                                    const std::map<std::string, EditRecovery>& handlers) {
    auto records = journal.open_records();
    if (!records) return fail(records.error());
    std::vector<FinishedEdit> finished;
    for (const auto& r : *records) {
        auto h = handlers.find(r.kind);
        if (h == handlers.end()) continue;
        const bool forward = r.phase == JournalPhase::Changing;
        const auto& run = forward ? h->second.roll_forward : h->second.roll_back;
        Result<std::string> note = run ? run(r) : Result<std::string>(std::string());
        if (!note && !retry_may_succeed(note.error())) {
            auto aside = set_record_aside(journal, r, note.error());
            if (!aside) return fail(note.error());
            finished.push_back({r.id, r.kind, EditOutcome::SetAside, std::move(*aside)});
            continue;
        }
        if (!note) return fail(note.error());
        if (auto st = journal.close(r); !st) return fail(st.error());
        finished.push_back({r.id, r.kind, forward ? EditOutcome::RolledForward : EditOutcome::RolledBack,
                            std::move(*note)});
    }
    return finished;
}

}  // namespace vv::support
