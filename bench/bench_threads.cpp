// The thread store and provider sync on a generated Codex home: N threads
// with rollout files of the given total size (and their turns and items in a
// history store), one large rollout for the export. Every operation runs in a child process of its own, so its peak
// resident memory is its own.
// The delete of a small thread is timed once more beside a child that holds
// many descriptors open, as the other programs of a busy machine do: the
// delete's look for writers of the rollout costs one readlink per descriptor.
//   bench_threads [--threads N] [--total-mb M] [--export-mb E] [--only sync] [--descriptors D]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "child_measure.h"

#include "platform/process_files.h"
#include "provider_sync/suffix.h"
#include "provider_sync/sync.h"
#include "sqlite/sqlite.h"
#include "threads/delete.h"
#include "threads/lookups.h"
#include "threads/markdown.h"
#include "threads/storage.h"

namespace fs = std::filesystem;
using namespace vv;
using vv::bench::measure;

namespace {

// The peak resident size so far of this process (VmHWM), in MiB.
double peak_mib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtod(line + 6, nullptr);
    std::fclose(f);
    return kib / 1024.0;
}

std::uintmax_t folder_bytes(const fs::path& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file(ec)) total += it->file_size(ec);
    return total;
}

std::string uuid_of(int i) { return fmt::format("01a2bf0a-0000-7000-8000-{:012d}", i); }

// One rollout: the session_meta line, then user and assistant messages and
// token counts until the file has `bytes` bytes.
void write_rollout(const fs::path& p, const std::string& id, const std::string& provider, std::size_t bytes) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::string meta = fmt::format(
        R"({{"timestamp":"2026-12-28T10:00:00.000Z","type":"session_meta","payload":{{"id":"{}","cwd":"/work/ws","model_provider":"{}","cli_version":"0.177.3"}}}})",
        id, provider);
    std::fprintf(f, "%s\n", meta.c_str());
    std::size_t written = meta.size() + 1;
    const std::string filler(800, 'x');
    const std::string words(120, 'w');
    for (int n = 0; written < bytes; ++n) {
        std::string line;
        // As in real sessions, tool output makes up most of the bytes.
        if (n % 4 == 3)
            line = fmt::format(
                R"({{"timestamp":"2026-12-28T10:00:01.000Z","type":"response_item","payload":{{"type":"function_call_output","call_id":"call_{}","output":"{}{}{}"}}}})",
                n, filler, filler, filler);
        else if (n % 4 == 2)
            line = R"({"timestamp":"2026-12-28T10:00:01.000Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15},"total_token_usage":{"total_tokens":99},"model_context_window":200000}}})";
        else
            line = fmt::format(
                R"({{"timestamp":"2026-12-28T10:00:01.000Z","type":"response_item","payload":{{"type":"message","role":"{}","content":[{{"type":"{}","text":"message {} {}"}}]}}}})",
                n % 4 == 0 ? "user" : "assistant", n % 4 == 0 ? "input_text" : "output_text", n, words);
        std::fprintf(f, "%s\n", line.c_str());
        written += line.size() + 1;
    }
    std::fclose(f);
}

void generate(const fs::path& home, int threads, std::size_t total_bytes, std::size_t export_bytes) {
    fs::create_directories(home / "sessions/2026/12/28");
    std::FILE* cfg = std::fopen((home / "config.toml").c_str(), "wb");
    std::fprintf(cfg, "model_provider = \"relay_b\"\n");
    std::fclose(cfg);
    auto db = sqlite::Database::open(home / "state_5.sqlite", sqlite::OpenMode::ReadWriteCreate);
    (void)db->execute("PRAGMA journal_mode=WAL");
    (void)db->execute(
        "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at "
        "INTEGER NOT NULL, model_provider TEXT NOT NULL, cwd TEXT NOT NULL, title TEXT NOT NULL, has_user_event INTEGER "
        "NOT NULL DEFAULT 0, archived INTEGER NOT NULL DEFAULT 0, archived_at INTEGER, model TEXT, created_at_ms "
        "INTEGER, updated_at_ms INTEGER)");
    (void)db->execute("CREATE TABLE thread_dynamic_tools (thread_id TEXT, tool_name TEXT)");
    (void)db->execute("BEGIN");
    const std::size_t per = total_bytes / static_cast<std::size_t>(threads);
    for (int i = 0; i < threads; ++i) {
        std::string id = uuid_of(i);
        fs::path p = home / "sessions/2026/12/28" / fmt::format("rollout-2026-12-28T10-00-00-{}.jsonl", id);
        std::size_t size = i == 0 ? export_bytes : per;
        write_rollout(p, id, "relay_a", size);
        (void)db->execute(
            "INSERT INTO threads VALUES (?1, ?2, 1798450000, ?3, 'relay_a', '/work/ws', ?4, 0, 0, NULL, 'gpt-5', NULL, NULL)",
            {sqlite::Value(id), sqlite::Value(p.string()), sqlite::Value(std::int64_t{1798450000 + i}),
             sqlite::Value(fmt::format("Thread {}", i))});
        (void)db->execute("INSERT INTO thread_dynamic_tools VALUES (?1, 'tool')", {sqlite::Value(id)});
    }
    (void)db->execute("COMMIT");
    // What Codex keeps of each thread besides: read receipts, and turns and
    // items in the history store, which a delete backs up and removes too.
    (void)db->execute("CREATE TABLE thread_read_receipts (thread_id TEXT PRIMARY KEY NOT NULL, revision TEXT NOT NULL)");
    auto history = sqlite::Database::open(home / "thread_history_1.sqlite", sqlite::OpenMode::ReadWriteCreate);
    (void)history->execute("PRAGMA journal_mode=WAL");
    (void)history->execute(
        "CREATE TABLE thread_turns (thread_id TEXT NOT NULL, turn_id TEXT NOT NULL, status TEXT NOT NULL, PRIMARY KEY "
        "(thread_id, turn_id))");
    (void)history->execute(
        "CREATE TABLE thread_items (thread_id TEXT NOT NULL, turn_id TEXT NOT NULL, item_id TEXT NOT NULL, item_json "
        "TEXT NOT NULL, PRIMARY KEY (thread_id, turn_id, item_id))");
    (void)db->execute("BEGIN");
    (void)history->execute("BEGIN");
    const std::string item(400, 'i');
    for (int i = 0; i < threads; ++i) {
        const std::string id = uuid_of(i);
        (void)db->execute("INSERT INTO thread_read_receipts VALUES (?1, 'r')", {sqlite::Value(id)});
        for (int t = 0; t < 2; ++t) {
            const std::string turn = fmt::format("turn-{}", t);
            (void)history->execute("INSERT INTO thread_turns VALUES (?1, ?2, 'completed')",
                                   {sqlite::Value(id), sqlite::Value(turn)});
            for (int k = 0; k < 3; ++k)
                (void)history->execute("INSERT INTO thread_items VALUES (?1, ?2, ?3, ?4)",
                                       {sqlite::Value(id), sqlite::Value(turn), sqlite::Value(fmt::format("item-{}", k)),
                                        sqlite::Value(item)});
        }
    }
    (void)history->execute("COMMIT");
    (void)db->execute("COMMIT");
}

}  // namespace

// A child holding `count` descriptors of a file open for writing until it
// is ended; none when it could not.
struct DescriptorHolder {
    pid_t pid = -1;
    int held = 0;
    DescriptorHolder(const fs::path& file, int count) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            rlimit lim{};
            ::getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(count) + 64);
            ::setrlimit(RLIMIT_NOFILE, &lim);
            int opened = 0;
            while (opened < count && ::open(file.c_str(), O_RDWR | O_CREAT, 0600) >= 0) ++opened;
            (void)!::write(ready[1], &opened, sizeof opened);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        if (::read(ready[0], &held, sizeof held) != sizeof held) held = 0;
        ::close(ready[0]);
    }
    ~DescriptorHolder() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

int main(int argc, char** argv) {
    int threads = 10000;
    std::size_t total_mb = 1024, export_mb = 200;
    std::string only;
    int descriptors = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--threads") threads = std::atoi(argv[i + 1]);
        else if (k == "--total-mb") total_mb = std::strtoul(argv[i + 1], nullptr, 10);
        else if (k == "--export-mb") export_mb = std::strtoul(argv[i + 1], nullptr, 10);
        else if (k == "--only") only = argv[i + 1];
        else if (k == "--descriptors") descriptors = std::atoi(argv[i + 1]);
    }
    fs::path root = fs::temp_directory_path() / fmt::format("vv-bench-threads-{}", ::getpid());
    fs::path home = root / ".codex";
    std::printf("home: %d threads, %zu MiB of rollouts, export rollout %zu MiB\n", threads, total_mb, export_mb);
    measure("generate", [&] {
        generate(home, threads, total_mb << 20, export_mb << 20);
        return std::string();
    });
    const fs::path state = home / "state_5.sqlite";
    threads::StoreScope scope{home, threads::thread_store_db_list(state, threads::codex_state_db_candidates(home)), root / "backups", {}};
    if (only.empty() || only == "store") {
        measure("delete + undo (one thread, with history)", [&] {
            auto d = threads::delete_thread_everywhere(scope, uuid_of(1));
            auto u = threads::restore_thread_backup(scope, *d.undo_token);
            return std::string(threads::delete_status_name(d.status)) + "/" + threads::delete_status_name(u.status);
        });
        {
            DescriptorHolder holder(root / "held-open.bin", descriptors);
            measure(fmt::format("delete (one small thread) beside {} descriptors open elsewhere", holder.held), [&] {
                auto d = threads::delete_thread_everywhere(scope, uuid_of(3));
                return std::string(threads::delete_status_name(d.status));
            });
            // One look of each form, for a file nobody holds: the delete's (a
            // readlink per descriptor) and the one it replaced (every
            // descriptor stat'ed, every writer's flags read).
            measure("in-use look for one file", [&] {
                return fmt::format("{} found", platform::files_open_for_writing_by_others({state}).size());
            });
            measure("in-use look at every descriptor (the former look)", [&] {
                return fmt::format("{} found", platform::files_open_for_writing_by_others().size());
            });
            auto d = threads::delete_thread_everywhere(scope, uuid_of(4));
            measure(fmt::format("undo (one small thread) beside {} descriptors open elsewhere", holder.held), [&] {
                auto u = threads::restore_thread_backup(scope, d.undo_token.value_or(""));
                return std::string(threads::delete_status_name(u.status));
            });
        }
        measure("move (one thread)", [&] {
            auto m = threads::move_thread_task(scope, uuid_of(2), "/work/other");
            return m["status"].get<std::string>();
        });
        measure("sort keys, 1000 sessions", [&] {
            std::size_t found = 0;
            for (int batch = 0; batch < 5; ++batch) {
                std::vector<threads::SessionTitle> s;
                for (int i = batch * 200; i < batch * 200 + 200; ++i) s.push_back({uuid_of(i), ""});
                found += threads::thread_sort_keys(state, s)["sort_keys"].size();
            }
            return fmt::format("{} found", found);
        });
        measure(fmt::format("export of a {} MiB rollout", export_mb), [&] {
            auto e = threads::export_markdown_task(home, scope.databases, uuid_of(0), "");
            return fmt::format("{}, {} MiB of markdown", threads::export_status_name(e.status),
                               e.markdown ? e.markdown->size() >> 20 : 0);
        });
        const double idle = measure("idle child", [] { return std::string(); });
        measure(fmt::format("delete + undo of the {} MiB rollout", export_mb), [&] {
            auto d = threads::delete_thread_everywhere(scope, uuid_of(0));
            const double after_delete = peak_mib();
            auto u = threads::restore_thread_backup(scope, d.undo_token.value_or(""));
            return fmt::format("{}/{}, peak {:.1f} MiB after the delete, {:.1f} after the undo",
                               threads::delete_status_name(d.status), threads::delete_status_name(u.status),
                               after_delete, peak_mib());
        }, idle);
        // One launch that finds suffixed model ids on ten threads.
        {
            auto db = sqlite::Database::open(state, sqlite::OpenMode::ReadWrite);
            (void)db->execute("UPDATE threads SET model = 'gpt-5[1m]' WHERE rowid <= 10");
        }
        measure("model-suffix clean-up, one launch", [&] {
            auto r = provider_sync::codex_sqlite_sanitize_model_suffixes(home);
            return fmt::format("{} rows, backup {} bytes (state_5.sqlite is {} bytes)", r ? r->updated : 0,
                               folder_bytes(home / "backups_state" / "model-suffix"), fs::file_size(state));
        });
    }
    if (only.empty() || only == "sync") {
        measure("provider sync relay_a -> relay_b", [&] {
            auto r = provider_sync::run_provider_sync(home, std::nullopt);
            return fmt::format("{}: {} files, {} rows", r.message, r.changed_session_files, r.rows_updated);
        });
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
