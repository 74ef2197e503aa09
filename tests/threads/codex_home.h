#pragma once
// Codex homes made by the real Codex CLI (tests/threads/make_codex_home.mjs):
// one is generated per test program, and each test works on a copy of it.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "platform/fs.h"
#include "sqlite/sqlite.h"
#include "testlib/fixtures.h"

namespace vv::testing_codex {

namespace fs = std::filesystem;

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the fixture script; true on success.
inline bool make_codex_home(const fs::path& home, const std::string& extra_args) {
    std::string cmd = "node " + shell_quote(std::string(VV_SOURCE_DIR) + "/tests/threads/make_codex_home.mjs") + " " +
                      shell_quote(home.string()) + " " + extra_args + " > /dev/null";
    return std::system(cmd.c_str()) == 0;
}

// A home with three threads (tool calls; workspaces wsA and wsB) under the
// provider relay_a, generated once per process.
inline const fs::path& pristine_root() {
    static testlib::TempDir dir;
    static fs::path root = [] {
        fs::path r = dir.path();
        bool ok = make_codex_home(r / ".codex", "--threads 3 --tool --cwd " + shell_quote((r / "wsA").string()) +
                                                    " --cwd " + shell_quote((r / "wsB").string()));
        if (!ok) ADD_FAILURE() << "the Codex CLI could not make a fixture home";
        return r;
    }();
    return root;
}

// Copies a generated root (the home in its ".codex") into `root` and points
// the threads' rollout paths and folders at the copy.
inline fs::path copy_home_from(const fs::path& from, const fs::path& root) {
    fs::copy(from, root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::path home = root / ".codex";
    auto db = sqlite::Database::open(home / "state_5.sqlite", sqlite::OpenMode::ReadWrite);
    EXPECT_TRUE(db);
    if (db) {
        EXPECT_TRUE(db->execute("UPDATE threads SET rollout_path = replace(rollout_path, ?1, ?2), cwd = "
                                "replace(cwd, ?1, ?2)",
                                {sqlite::Value(from.string()), sqlite::Value(root.string())}));
    }
    return home;
}

inline fs::path copy_home(const fs::path& root) { return copy_home_from(pristine_root(), root); }

// Every row of every table as text with its storage class, for before/after comparisons.
inline std::map<std::string, std::multiset<std::string>> snapshot_db(const fs::path& path) {
    std::map<std::string, std::multiset<std::string>> out;
    auto db = sqlite::Database::open(path, sqlite::OpenMode::ReadOnly);
    if (!db) return out;
    std::vector<std::string> tables;
    auto list = db->prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (list && list->step().value_or(false)) tables.push_back(*list->column_text(0));
    for (const auto& t : tables) {
        auto s = db->prepare("SELECT * FROM " + sqlite::quote_identifier(t));
        auto& rows = out[t];
        while (s && s->step().value_or(false)) {
            std::string row;
            for (int i = 0; i < s->column_count(); ++i) {
                auto v = s->column(i);
                row += std::to_string(v.index()) + ":";
                if (auto* x = std::get_if<std::int64_t>(&v)) row += std::to_string(*x);
                else if (auto* d = std::get_if<double>(&v)) row += std::to_string(*d);
                else if (auto* str = std::get_if<std::string>(&v)) row += *str;
                else if (auto* b = std::get_if<sqlite::Blob>(&v)) row += b->bytes;
                row += "|";
            }
            rows.insert(row);
        }
    }
    return out;
}

inline std::map<std::string, std::string> snapshot_files(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().string()] = platform::read_file(e.path()).value_or("");
    return out;
}

// Everything of a Codex home a thread edit may change: the rows of every
// database it holds and the bytes of every session file.
struct HomeState {
    std::map<std::string, std::map<std::string, std::multiset<std::string>>> dbs;  // file name -> tables
    std::map<std::string, std::string> files;
    bool operator==(const HomeState&) const = default;
};

inline HomeState home_state(const fs::path& home) {
    HomeState s;
    for (const auto* dir : {"", "sqlite"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home / dir, ec)) {
            const auto ext = e.path().extension();
            if (e.is_regular_file() && (ext == ".sqlite" || ext == ".db"))
                s.dbs[(fs::path(dir) / e.path().filename()).string()] = snapshot_db(e.path());
        }
    }
    s.files = snapshot_files(home / "sessions");
    return s;
}

// The tables and files in which two states differ, short enough for a failure message.
inline std::string differences(const HomeState& a, const HomeState& b) {
    std::string out;
    std::set<std::string> names;
    for (const auto& [n, t] : a.dbs) names.insert(n);
    for (const auto& [n, t] : b.dbs) names.insert(n);
    for (const auto& n : names) {
        auto x = a.dbs.find(n), y = b.dbs.find(n);
        if (x == a.dbs.end() || y == b.dbs.end()) {
            out += n + " ";
            continue;
        }
        std::set<std::string> tables;
        for (const auto& [t, r] : x->second) tables.insert(t);
        for (const auto& [t, r] : y->second) tables.insert(t);
        for (const auto& t : tables) {
            auto p = x->second.find(t), q = y->second.find(t);
            if (p == x->second.end() || q == y->second.end() || p->second != q->second) out += n + ":" + t + " ";
        }
    }
    std::set<std::string> files;
    for (const auto& [f, c] : a.files) files.insert(f);
    for (const auto& [f, c] : b.files) files.insert(f);
    for (const auto& f : files) {
        auto p = a.files.find(f), q = b.files.find(f);
        if (p == a.files.end() || q == b.files.end() || p->second != q->second) out += fs::path(f).filename().string() + " ";
    }
    return out.empty() ? "none" : out;
}

inline std::vector<std::pair<std::string, std::string>> thread_ids_and_paths(const fs::path& db_path) {
    std::vector<std::pair<std::string, std::string>> out;
    auto db = sqlite::Database::open(db_path, sqlite::OpenMode::ReadOnly);
    if (!db) return out;
    auto s = db->prepare("SELECT id, rollout_path FROM threads ORDER BY created_at, id");
    while (s && s->step().value_or(false)) out.emplace_back(*s->column_text(0), *s->column_text(1));
    return out;
}

}  // namespace vv::testing_codex
