// Provider sync and session repair on Codex homes of 100, 1,000 and 5,000
// threads cloned from one thread the real Codex CLI wrote (its session_meta
// line carries the model's instructions, some 20 KB, which is what a backup
// of the former session_meta lines holds). Every run moves all threads to
// another provider, in a child process of its own, so that its peak resident
// memory is its own; an idle child gives the baseline.
//   bench_provider_sync [--threads 100,1000,5000] [--make tests/threads/make_codex_home.mjs]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "child_measure.h"

#include "provider_sync/scoped.h"
#include "provider_sync/sync.h"
#include "sqlite/sqlite.h"

namespace fs = std::filesystem;
using namespace vv;
using vv::bench::measure;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::string clone_id(int i) { return fmt::format("01a2bf0a-0000-7000-8000-{:012d}", i); }

struct Template {
    fs::path home;
    std::string id;
    fs::path rollout;
};

// One thread of the real Codex CLI under the provider relay_a.
Template make_template(const fs::path& root, const std::string& script) {
    Template t;
    t.home = root / "template" / ".codex";
    std::string cmd = fmt::format("node '{}' '{}' --provider relay_a --threads 1 --tool > /dev/null", script, t.home.string());
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "the Codex CLI could not make the template home (%s)\n", cmd.c_str());
        std::exit(1);
    }
    for (const char* f : {"state_5.sqlite", "logs_2.sqlite"}) {
        // Everything in the main file, so that a copy of it alone is whole.
        auto w = sqlite::Database::open(t.home / f, sqlite::OpenMode::ReadWrite);
        if (w) (void)w->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    auto db = sqlite::Database::open(t.home / "state_5.sqlite", sqlite::OpenMode::ReadOnly);
    auto s = db->prepare("SELECT id, rollout_path FROM threads");
    (void)s->step();
    t.id = *s->column_text(0);
    t.rollout = *s->column_text(1);
    return t;
}

// A home of n threads: the template's files, its rollout and its threads row
// cloned n times under new ids; config.toml names relay_b, so every thread moves.
fs::path make_home(const fs::path& root, const Template& t, int n) {
    fs::path home = root / fmt::format("home-{}", n) / ".codex";
    fs::create_directories(home);
    for (const char* f : {"state_5.sqlite", "logs_2.sqlite", "config.toml"})
        fs::copy_file(t.home / f, home / f, fs::copy_options::overwrite_existing);
    write_all(home / "config.toml", replace_all(read_all(home / "config.toml"), "relay_a", "relay_b"));
    const std::string rollout = read_all(t.rollout);
    const fs::path dir = home / fs::relative(t.rollout.parent_path(), t.home);
    fs::create_directories(dir);
    auto db = sqlite::Database::open(home / "state_5.sqlite", sqlite::OpenMode::ReadWrite);
    (void)db->execute("DELETE FROM threads WHERE id <> ?1", {sqlite::Value(t.id)});
    (void)db->execute("CREATE TEMP TABLE model_row AS SELECT * FROM threads WHERE id = ?1", {sqlite::Value(t.id)});
    (void)db->execute("DELETE FROM threads");
    (void)db->execute("BEGIN");
    for (int i = 0; i < n; ++i) {
        const std::string id = clone_id(i);
        const fs::path p = dir / replace_all(t.rollout.filename().string(), t.id, id);
        write_all(p, replace_all(rollout, t.id, id));
        (void)db->execute("UPDATE model_row SET id = ?1, rollout_path = ?2",
                          {sqlite::Value(id), sqlite::Value(p.string())});
        (void)db->execute("INSERT INTO threads SELECT * FROM model_row");
    }
    (void)db->execute("COMMIT");
    return home;
}

std::uintmax_t tree_bytes(const fs::path& p) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) total += it->file_size();
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {100, 1000, 5000};
    std::string script = "tests/threads/make_codex_home.mjs";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--threads") {
            sizes.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atoi(item.c_str()));
        } else if (k == "--make") {
            script = argv[i + 1];
        }
    }
    fs::path root = fs::temp_directory_path() / fmt::format("vv-bench-provider-sync-{}", ::getpid());
    const Template t = make_template(root, script);
    std::printf("template: one thread of the real Codex CLI, rollout %ju bytes\n",
                static_cast<std::uintmax_t>(fs::file_size(t.rollout)));
    const double idle = measure("idle child", [] { return std::string(); });
    for (int n : sizes) {
        fs::path home = make_home(root, t, n);
        std::printf("-- %d threads, %.1f MiB of rollouts\n", n,
                    static_cast<double>(tree_bytes(home / "sessions")) / (1024.0 * 1024.0));
        measure(fmt::format("provider sync, {} threads", n), [&] {
            auto r = provider_sync::run_provider_sync(home, std::nullopt);
            return fmt::format("{}: {} files, {} rows; backup {:.1f} MiB", r.message, r.changed_session_files,
                               r.rows_updated,
                               static_cast<double>(tree_bytes(home / "backups_state" / "provider-sync")) / 1048576.0);
        }, idle);
        // And back to relay_a, as a repair of every session by id.
        write_all(home / "config.toml", replace_all(read_all(home / "config.toml"), "relay_b", "relay_a"));
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) ids.push_back(clone_id(i));
        measure(fmt::format("session repair, {} sessions", n), [&] {
            auto r = provider_sync::run_session_repair_for_ids(home, "relay_a", ids);
            return fmt::format("{}: {} files, {} rows; backup {:.1f} MiB", r.message, r.changed_session_files,
                               r.rows_updated,
                               static_cast<double>(tree_bytes(home / "backups_state" / "session-repair")) / 1048576.0);
        }, idle);
        fs::remove_all(home.parent_path());
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
