#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/time.h"
#include "support/event_log.h"
#include "support/paths.h"
#include "testlib/fixtures.h"

using namespace vv::support;
using vv::Json;
using vv::testlib::read_text;
using vv::testlib::TempDir;

namespace {
// The log's clock, pinned for the scope and moved by the test.
class ScopedClock {
public:
    explicit ScopedClock(vv::timefmt::SystemTime t) { set(t); }
    ~ScopedClock() { vv::timefmt::set_clock_for_tests({}); }
    void set(vv::timefmt::SystemTime t) {
        vv::timefmt::set_clock_for_tests([t] { return t; });
    }
};
}  // namespace

TEST(EventLog, RendersFieldsInCallerOrder) {
    struct Case {
        const char* name;
        Json fields;
        std::string want;
    } cases[] = {
        {"scalars", Json{{"path", "C:\\a b"}, {"n", 3}, {"ok", true}, {"x", nullptr}, {"list", Json::array({"a", 1})}},
         "path=C:\\a b n=3 ok=true x=- list=[a, 1]"},
        {"line break", Json{{"m", "line1\nline2"}}, "m=line1\\nline2"},
        {"nested object", Json{{"a", Json{{"b", 1}, {"c", 2}}}}, "a=b=1 c=2"},
        {"empty containers", Json{{"a", Json::array()}, {"o", Json::object()}}, "a=[] o="},
        {"session title is json", Json{{"session_title", "say \"hi\""}}, "session_title=\"say \\\"hi\\\"\""},
        {"other key bare", Json{{"title", "say \"hi\""}}, "title=say \"hi\""},
        {"control chars", Json{{"k\t", "\x1b[0m\x7f\xc2\x85"}}, "k\\t=\\u{1b}[0m\\u{7f}\\u{85}"},
        {"float", Json{{"f", 1.5}}, "f=1.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_log_render_value(c.fields), c.want) << c.name;
}

TEST(EventLog, LineFormat) {
    EXPECT_EQ(event_log_format_line("2025-03-01 16:09:10.123 +08:00", 4242, "launcher.takeover_wait_result",
                                    "core/launcher", 1345, Json{{"exited", true}, {"timeout_ms", 10000}}),
              "2025-03-01 16:09:10.123 +08:00 pid=4242 launcher.takeover_wait_result [core/launcher:1345] "
              "exited=true timeout_ms=10000");
    EXPECT_EQ(event_log_format_line("t", 1, "a.b", "f", 2, Json::object()), "t pid=1 a.b [f:2] ");
}

TEST(EventLog, WritesToDataDirWithCallSite) {
    vv::testlib::ScopedHome home;
    ASSERT_TRUE(log_event("test.event", {{"k", "v"}}));
    int line = __LINE__ - 1;
    std::string text = read_text(home.data_dir() / "vandrel-vivaze.log");
    std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d pid=\d+ test\.event \[([^\]]+):(\d+)\] k=v\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, re)) << text;
    EXPECT_TRUE(m[1].str().ends_with("event_log_test.cpp")) << m[1];
    EXPECT_EQ(std::stoi(m[2]), line);
}

TEST(EventLog, RotatesAtLimitKeepingThree) {
    TempDir dir;
    auto log = dir / "x.log";
    auto make = [](const std::filesystem::path& p, size_t n, char c) {
        vv::testlib::write_text(p, std::string(n, c));
    };
    make(log, kEventLogLimit - 1, 'a');
    ASSERT_TRUE(log_event_to(log, "e.one", Json::object()));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.log.1"));  // one byte under the limit: no rotation
    make(log, kEventLogLimit, 'b');
    make(dir / "x.log.1", 1, '1');
    make(dir / "x.log.2", 1, '2');
    make(dir / "x.log.3", 1, '3');
    ASSERT_TRUE(log_event_to(log, "e.two", Json::object()));
    EXPECT_EQ(read_text(dir / "x.log.3"), "2");
    EXPECT_EQ(read_text(dir / "x.log.2"), "1");
    EXPECT_EQ(std::filesystem::file_size(dir / "x.log.1"), kEventLogLimit);
    EXPECT_NE(read_text(log).find("e.two"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.log.4"));
}

TEST(EventLog, RotateWithNoOlderFiles) {
    TempDir dir;
    auto log = dir / "y.log";
    vv::testlib::write_text(log, "0123456789");
    ASSERT_TRUE(event_log_rotate(log, 10, 3));
    EXPECT_TRUE(std::filesystem::exists(dir / "y.log.1"));
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_TRUE(event_log_rotate(log, 10, 3));  // missing file: nothing to do
}

// Several threads in each of two processes: every line must come out whole.
TEST(EventLog, ConcurrentWritersProduceWholeLines) {
    TempDir dir;
    auto log = dir / "c.log";
    const std::string payload(300, 'p');
    auto burst = [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) (void)log_event_to(log, "c.line", Json{{"t", t}, {"i", i}, {"p", payload}});
            });
        for (auto& th : threads) th.join();
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        burst();
        ::_exit(0);
    }
    burst();
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string text = read_text(log);
    size_t lines = 0, pos = 0;
    std::regex re(R"(^.{30} pid=\d+ c\.line \[[^\]]+\] t=\d i=\d+ p=p{300}$)");
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        ASSERT_TRUE(std::regex_match(text.substr(pos, nl - pos), re)) << text.substr(pos, nl - pos);
        ++lines;
        pos = nl + 1;
    }
    EXPECT_EQ(lines, 1600u);
}

// The log stays open between lines; what happens to the file between two lines
// must not send the second one elsewhere (to a removed or renamed file) once
// the log looks at the path again, which it does when a second has passed on
// its clock.
TEST(EventLog, LineAfterTheFileChangedGoesToThePath) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& log)> change;
        std::string kept_before;  // what the path holds besides the second line
    } cases[] = {
        {"removed", [](const fs::path& log) { fs::remove(log); }, ""},
        {"folder removed", [](const fs::path& log) { fs::remove_all(log.parent_path()); }, ""},
        {"renamed away", [](const fs::path& log) { fs::rename(log, fs::path(log) += ".old"); }, ""},
        {"replaced",
         [](const fs::path& log) {
             vv::testlib::write_text(fs::path(log) += ".new", "other\n");
             fs::rename(fs::path(log) += ".new", log);
         },
         "other\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto log = dir / "logs" / "z.log";
        const auto start = vv::timefmt::SystemTime(std::chrono::hours(24 * 365 * 55));
        ScopedClock clock(start);
        ASSERT_TRUE(log_event_to(log, "z.first", Json::object())) << c.name;
        c.change(log);
        clock.set(start + std::chrono::seconds(1));
        ASSERT_TRUE(log_event_to(log, "z.second", Json::object())) << c.name;
        std::string text = read_text(log);
        EXPECT_TRUE(text.starts_with(c.kept_before)) << c.name << ": " << text;
        EXPECT_EQ(text.find("z.first"), std::string::npos) << c.name;
        EXPECT_NE(text.find("z.second"), std::string::npos) << c.name;
        if (c.kept_before.empty()) {
            EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
                << c.name;
        }
    }
}

// With the clock standing still, the lines of this process alone bring the
// file to the limit: the line that finds it there is the first of a new file.
TEST(EventLog, RotatesWhenItsOwnLinesReachTheLimit) {
    ScopedClock clock(vv::timefmt::SystemTime(std::chrono::hours(24 * 365 * 55)));
    TempDir dir;
    auto log = dir / "own.log";
    vv::testlib::write_text(log, std::string(kEventLogLimit - 100, 'a'));
    ASSERT_TRUE(log_event_to(log, "own.first", Json{{"p", std::string(200, 'p')}}));
    EXPECT_FALSE(std::filesystem::exists(dir / "own.log.1"));
    ASSERT_TRUE(log_event_to(log, "own.second", Json::object()));
    ASSERT_TRUE(std::filesystem::exists(dir / "own.log.1"));
    EXPECT_NE(read_text(dir / "own.log.1").find("own.first"), std::string::npos);
    const std::string now = read_text(log);
    EXPECT_EQ(now.find("own.first"), std::string::npos);
    EXPECT_NE(now.find("own.second"), std::string::npos);
}

// The data folder's log follows HOME from one line to the next.
TEST(EventLog, DataFolderLogFollowsTheHome) {
    vv::testlib::ScopedHome first;
    ASSERT_TRUE(log_event("home.one"));
    {
        vv::testlib::ScopedHome second;
        ASSERT_TRUE(log_event("home.two"));
        EXPECT_NE(read_text(second.data_dir() / "vandrel-vivaze.log").find("home.two"), std::string::npos);
    }
    ASSERT_TRUE(log_event("home.three"));
    const std::string text = read_text(first.data_dir() / "vandrel-vivaze.log");
    EXPECT_NE(text.find("home.one"), std::string::npos);
    EXPECT_EQ(text.find("home.two"), std::string::npos);
    EXPECT_NE(text.find("home.three"), std::string::npos);
}

// The line written without allocating goes to the file the log has open, in
// the log's own format; what it cannot mask it hides whole, and it stays
// within its room.
TEST(EventLog, UnallocatedLineRendersTextFields) {
    TempDir dir;
    auto log = dir / "u.log";
    ASSERT_TRUE(log_event_to(log, "u.opened", Json::object()));
    const std::string long_value = std::string(kUnallocatedValueLimit - 1, 'a') + "\xc3\xa9";
    struct Case {
        const char* name;
        std::string message;
        std::string want;
    } cases[] = {
        {"plain, escaped", "went\twrong \x1b[0m", "message=went\\twrong \\u{1b}[0m location=x.cpp:1"},
        {"key-like text hides every value", "relay said Bearer abcdefghijklmnop", "message=*** location=***"},
        {"cut before the character that no longer fits", long_value,
         "message=" + std::string(kUnallocatedValueLimit - 1, 'a') + " location=x.cpp:1"},
    };
    for (const auto& c : cases) {
        log_text_event_unallocated("u.event", {{"message", c.message}, {"location", "x.cpp:1"}});
        const int line = __LINE__ - 1;
        const std::string text = read_text(log);
        ASSERT_TRUE(text.ends_with("\n")) << c.name;
        const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
        std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d pid=\d+ u\.event \[([^\]]+):(\d+)\] (.*)\n$)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(last, m, re)) << c.name << ": " << last;
        EXPECT_TRUE(m[1].str().ends_with("event_log_test.cpp")) << m[1];
        EXPECT_EQ(std::stoi(m[2]), line) << c.name;
        EXPECT_EQ(m[3].str(), c.want) << c.name;
    }
}
