// The rollout files of a home as every reader sees them: how a file splits
// into lines, and the one newest-first listing.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "threads/rollout_file.h"
#include "threads/rollout_lines.h"
#include "testlib/fixtures.h"

namespace vv::threads {
namespace {

using testlib::TempDir;

void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

using Lines = std::vector<std::pair<std::string, std::string>>;  // content, line end

Lines read_all(const fs::path& p, std::optional<std::uint64_t> head = std::nullopt) {
    Lines out;
    auto r = LineReader::open(p, head);
    EXPECT_TRUE(r);
    std::string line;
    for (;;) {
        auto more = r->next(line);
        EXPECT_TRUE(more);
        if (!more || !*more) return out;
        out.emplace_back(line, std::string(r->ending()));
    }
}

TEST(RolloutLines, EveryReaderSplitsAlike) {
    const std::string big(64 * 1024 - 1, 'x');  // puts the "\r\n" of its line across the read buffer's edge
    struct Case {
        const char* name;
        std::string bytes;
        Lines lines;
    };
    const Case cases[] = {
        {"empty file", "", {}},
        {"JSON lines", "{}\n{\"a\":1}\n", {{"{}", "\n"}, {"{\"a\":1}", "\n"}}},
        {"CR before LF is the line end", "a\r\nb\n", {{"a", "\r\n"}, {"b", "\n"}}},
        {"last line without its end", "a\nb", {{"a", "\n"}, {"b", ""}}},
        {"a lone CR at the end is content", "a\nb\r", {{"a", "\n"}, {"b\r", ""}}},
        {"a lone CR inside is content", "a\rb\n", {{"a\rb", "\n"}}},
        {"empty lines are lines", "\n\r\n", {{"", "\n"}, {"", "\r\n"}}},
        {"CR LF across the buffer", big + "\r\nz\n", {{big, "\r\n"}, {"z", "\n"}}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const fs::path p = dir / "rollout-a.jsonl";
        put(p, c.bytes);
        EXPECT_EQ(read_all(p), c.lines) << c.name;
        Lines scanned;
        ASSERT_TRUE(for_each_line(p, [&](std::string_view content, std::string_view ending) {
            scanned.emplace_back(content, ending);
            return true;
        }));
        EXPECT_EQ(scanned, c.lines) << c.name;
        // A rewrite that writes every line back as it was keeps every byte.
        auto same = rewrite_lines(p, [](std::string_view content, std::string_view ending) {
            return std::string(content) + std::string(ending);
        });
        ASSERT_TRUE(same) << c.name;
        std::ifstream in(p, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes) << c.name;
    }
}

TEST(RolloutLines, AHeadLimitDropsTheLineItCuts) {
    struct Case {
        std::string bytes;
        std::uint64_t limit;
        Lines lines;
    };
    const Case cases[] = {
        {"ab\ncd\n", 6, {{"ab", "\n"}, {"cd", "\n"}}},
        {"ab\ncd\n", 5, {{"ab", "\n"}}},        // "cd" is cut before its end
        {"ab\ncd", 5, {{"ab", "\n"}}},          // the limit reached: the rest may go on
        {"ab\ncd", 9, {{"ab", "\n"}, {"cd", ""}}},  // the file ended first
        {"ab\n", 0, {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        put(dir / "f.jsonl", c.bytes);
        EXPECT_EQ(read_all(dir / "f.jsonl", c.limit), c.lines) << c.bytes << " " << c.limit;
    }
}

TEST(RolloutListing, NewestFirstThenByPath) {
    TempDir dir;
    const fs::path home = dir.path();
    const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
    struct File {
        const char* path;
        int minutes;
    };
    const File files[] = {
        {"sessions/2026/01/02/rollout-b.jsonl", 0},
        {"sessions/2026/01/01/rollout-c.jsonl", 0},  // same time: its folder sorts first
        {"archived_sessions/rollout-z.jsonl", 0},    // same time: "archived_sessions" < "sessions"
        {"archived_sessions/rollout-old.jsonl", -5},
        {"sessions/rollout-new.jsonl", 5},
        {"sessions/notes.jsonl", 10},          // not a name the Codex app gives
        {"sessions/rollout-x.json", 10},
        {"elsewhere/rollout-y.jsonl", 10},     // not a session folder
    };
    for (const auto& f : files) {
        put(home / f.path, "{}\n");
        fs::last_write_time(home / f.path, t0 + std::chrono::minutes(f.minutes));
    }
    auto relative = [&](const std::vector<fs::path>& list) {
        std::vector<std::string> out;
        for (const auto& p : list) out.push_back(p.lexically_relative(home).string());
        return out;
    };
    auto rollouts = list_rollout_files(home);
    ASSERT_TRUE(rollouts);
    EXPECT_EQ(relative(*rollouts), (std::vector<std::string>{
                                       "sessions/rollout-new.jsonl",
                                       "archived_sessions/rollout-z.jsonl",
                                       "sessions/2026/01/01/rollout-c.jsonl",
                                       "sessions/2026/01/02/rollout-b.jsonl",
                                       "archived_sessions/rollout-old.jsonl",
                                   }));
    auto any = list_rollout_files(home, {.names = RolloutListing::Names::AnyJsonl});
    ASSERT_TRUE(any);
    EXPECT_EQ(relative(*any).front(), "sessions/notes.jsonl");
    EXPECT_EQ(any->size(), rollouts->size() + 1);

    TempDir empty;
    auto none = list_rollout_files(empty.path());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vv::threads
