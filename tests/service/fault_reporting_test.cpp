#include "service/fault_reporting.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/text.h"
#include "common/json_reader.h"
#include "platform/file_lock.h"
#include "support/credentials.h"
#include "support/credentials_testlib.h"
#include "support/conversions.h"
#include "support/event_log.h"
#include "support/paths.h"
#include "testlib/profiles_as_read.h"

namespace vv::service {
namespace {

using support::CredentialPayload;
using support::credentials_desktop_session_key;
using support::credentials_file_path;
using support::encrypt_credentials_file;
using support::log_event;
using support::log_event_to;
using text::split_lines;

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testlib::read_text;
using testlib::ScopedEnv;
using testlib::ScopedHome;
using testlib::write_text;

timefmt::SystemTime at_ms(std::int64_t ms) { return timefmt::SystemTime(std::chrono::milliseconds(ms)); }
timefmt::SystemTime at(std::string_view rfc3339) { return at_ms(timefmt::parse_rfc3339_ms(rfc3339).value()); }

// Pins the clock for the scope.
class ScopedClock {
public:
    explicit ScopedClock(timefmt::SystemTime t) { set(t); }
    ~ScopedClock() { timefmt::set_clock_for_tests({}); }
    void set(timefmt::SystemTime t) {
        timefmt::set_clock_for_tests([t] { return t; });
    }
};

class ScopedTz {
public:
    explicit ScopedTz(const char* tz) : env_("TZ", tz) { ::tzset(); }

private:
    // Destroyed after env_, so the zone is re-read once TZ is restored.
    struct Reread {
        ~Reread() { ::tzset(); }
    } reread_;
    ScopedEnv env_;
};

class FaultQueue : public ::testing::Test {
protected:
    ScopedHome home;
    std::shared_ptr<const vv::settings::Store> settings_store = testlib::profiles_as_read_store();
    ScopedEnv service{"TARNWICK_SERVICE_BASE_URL", std::nullopt};
    std::filesystem::path queue_path = home.data_dir() / "fault-queue.json";
    std::filesystem::path lock_path = home.data_dir() / "fault-queue.lock";
    std::filesystem::path log_path = home.data_dir() / "vandrel-vivaze.log";

    Queue queue() {
        auto q = fault_queue_parse(read_text(queue_path));
        EXPECT_TRUE(q) << (q ? "" : q.error().chain_text());
        return q ? *q : Queue{};
    }
    void seed(const Queue& q) { write_text(queue_path, fault_queue_serialize(q).value()); }
    int failed_events() {
        std::string log = read_text(log_path);
        int n = 0;
        for (size_t at = 0; (at = log.find(" fault.queue_write_failed ", at)) != std::string::npos; ++at) ++n;
        return n;
    }
};

Fault make_fault(std::string day, std::string code, std::optional<std::string> token_hash = std::nullopt) {
    return {"00000000-0000-4000-8000-000000000000", std::move(code), day + "T00:00:00.000Z", day,
            std::move(token_hash), std::nullopt, std::nullopt};
}

TEST_F(FaultQueue, UnknownCodeTouchesNothing) {
    write_fault_queue(*settings_store, "codex_Helper", 2);
    write_fault_queue(*settings_store, "", std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(home.data_dir()));
}

TEST_F(FaultQueue, FirstReportCreatesQueueAndLock) {
    ScopedClock clock(at("2025-03-01T08:09:10.123Z"));
    write_fault_queue(*settings_store, "codex_launch", -5);
    ASSERT_TRUE(std::filesystem::exists(lock_path));
    EXPECT_EQ(std::filesystem::file_size(lock_path), 0u);
    std::string text = read_text(queue_path);
    Queue q = queue();
    ASSERT_EQ(q.pending.size(), 1u);
    EXPECT_TRUE(q.sent.empty());
    const Fault& f = q.pending[0];
    EXPECT_EQ(f.code, "codex_launch");
    EXPECT_EQ(f.occurredAt, "2025-03-01T08:09:10.123Z");
    EXPECT_EQ(f.day, "2025-03-01");
    EXPECT_EQ(f.osError, -5);
    EXPECT_EQ(f.tokenHash, std::nullopt);
    EXPECT_EQ(f.diagnosticLog, std::nullopt);
    ASSERT_EQ(f.id.size(), 36u);
    EXPECT_EQ(f.id[14], '4');
    EXPECT_EQ(text, fmt::format(R"({{"pending":[{{"id":"{}","code":"codex_launch","occurredAt":"2025-03-01T08:09:10.123Z",)"
                                R"("day":"2025-03-01","tokenHash":null,"osError":-5,"diagnosticLog":null}}],"sent":[]}})",
                                f.id));
    EXPECT_EQ(failed_events(), 0);
}

TEST_F(FaultQueue, OneReportPerDayCodeAndToken) {
    ScopedClock clock(at("2025-03-01T01:00:00.000Z"));
    write_fault_queue(*settings_store, "codex_helper", std::nullopt);
    clock.set(at("2025-03-01T15:59:59.999Z"));  // still 2025-03-01 at UTC+08:00
    write_fault_queue(*settings_store, "codex_helper", 3);
    EXPECT_EQ(queue().pending.size(), 1u);
    write_fault_queue(*settings_store, "codex_launch", std::nullopt);
    EXPECT_EQ(queue().pending.size(), 2u);
    clock.set(at("2025-03-01T16:00:00.000Z"));  // the next day there
    write_fault_queue(*settings_store, "codex_helper", std::nullopt);
    Queue q = queue();
    ASSERT_EQ(q.pending.size(), 3u);
    EXPECT_EQ(q.pending[2].day, "2025-03-02");
    EXPECT_EQ(fault_dedup_key(q.pending[2]), "2025-03-02:codex_helper:anonymous");
    EXPECT_EQ(failed_events(), 0);
}

TEST_F(FaultQueue, SentKeysBlockTheDayAndArePrunedAfterIt) {
    ScopedClock clock(at("2025-03-02T00:00:00.000Z"));
    seed({{make_fault("2025-03-01", "codex_helper")},
          {"2025-03-02:codex_launch:anonymous", "2025-03-01:codex_launch:anonymous", "2025-03-02:x:y"}});
    write_fault_queue(*settings_store, "codex_launch", std::nullopt);
    Queue q = queue();
    EXPECT_EQ(q.pending.size(), 1u);  // already delivered today
    EXPECT_EQ(q.sent, (std::vector<std::string>{"2025-03-02:codex_launch:anonymous", "2025-03-02:x:y"}));
    clock.set(at("2025-03-03T00:00:00.000Z"));
    write_fault_queue(*settings_store, "codex_helper", std::nullopt);  // pending holds only an older day's report
    q = queue();
    EXPECT_EQ(q.pending.size(), 2u);
    EXPECT_TRUE(q.sent.empty());
}

TEST_F(FaultQueue, FullQueueDropsTheReportButPrunes) {
    ScopedClock clock(at("2025-03-02T00:00:00.000Z"));
    Queue full;
    for (int i = 0; i < 1024; ++i) full.pending.push_back(make_fault(fmt::format("2020-01-{:04}", i), "codex_helper"));
    full.sent = {"2020-01-01:a:b"};
    seed(full);
    write_fault_queue(*settings_store, "codex_launch", 1);
    Queue q = queue();
    EXPECT_EQ(q.pending.size(), 1024u);
    EXPECT_TRUE(q.sent.empty());
    EXPECT_EQ(failed_events(), 1);
    EXPECT_NE(read_text(log_path).find("fault.queue_write_failed [src/service/fault_reporting.cpp:"), std::string::npos);
    EXPECT_NE(read_text(log_path).find("] code=codex_launch"), std::string::npos);
}

TEST_F(FaultQueue, ReaderToleratesUnknownKeysAndArrayForm) {
    ScopedClock clock(at("2025-03-02T00:00:00.000Z"));
    write_text(queue_path, R"( {"pending":[["i","codex_helper","t","2025-03-01",null,7],)"
                           R"({"id":"j","code":"c","occurredAt":"t","day":"2025-03-01","future":1}],"sent":[],"v":2} )");
    write_fault_queue(*settings_store, "codex_launch", std::nullopt);
    Queue q = queue();
    ASSERT_EQ(q.pending.size(), 3u);
    EXPECT_EQ(q.pending[0].osError, 7);
    EXPECT_EQ(read_text(queue_path).find("future"), std::string::npos);
    EXPECT_EQ(read_text(queue_path).find("\"v\""), std::string::npos);
}

TEST_F(FaultQueue, DamagedQueueIsKeptAsideAndANewOneStarted) {
    ScopedClock clock(at("2025-03-02T00:00:00.000Z"));
    const std::string damaged[] = {
        R"({"pending":[]})",                                           // `sent` missing
        R"({"sent":[]})",                                              // `pending` missing
        R"({"pending":[],"sent":[],"sent":[]})",                       // a key twice
        R"({"pending":[{"id":"i","code":"c","occurredAt":"t","day":"d","osError":2147483648}],"sent":[]})",
        R"({"pending":[{"id":"i","code":"c","occurredAt":"t","day":"d","osError":1.0}],"sent":[]})",
        R"({"pending":[],"sent":[]} x)",
        "",
    };
    int round = 0;
    for (const auto& text : damaged) {
        clock.set(at_ms(timefmt::parse_rfc3339_ms("2025-03-02T00:00:00.000Z").value() + 1000 * ++round));
        std::filesystem::remove_all(home.data_dir());
        write_text(queue_path, text);
        write_fault_queue(*settings_store, "codex_helper", std::nullopt);
        Queue q = queue();
        ASSERT_EQ(q.pending.size(), 1u) << text;
        EXPECT_EQ(q.pending[0].code, "codex_helper");
        std::vector<std::filesystem::path> kept;
        for (auto& e : std::filesystem::directory_iterator(home.data_dir()))
            if (e.path().filename().string().rfind("fault-queue.json.damaged-", 0) == 0) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u) << text;
        EXPECT_EQ(read_text(kept[0]), text);
        EXPECT_NE(read_text(log_path).find("fault.queue_damaged"), std::string::npos);
        EXPECT_EQ(failed_events(), 0);
    }
}

TEST_F(FaultQueue, UnreadableQueueLosesTheReportAndKeepsTheFile) {
    ScopedClock clock(at("2025-03-02T00:00:00.000Z"));
    std::filesystem::create_directories(queue_path);  // a folder where the file should be
    write_fault_queue(*settings_store, "codex_helper", std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(queue_path));
    EXPECT_EQ(failed_events(), 1);
}

TEST_F(FaultQueue, DayIsUtcPlusEightWhateverTheZone) {
    for (const char* tz : {"UTC", "Asia/Shanghai", "America/St_Johns", "Pacific/Kiritimati"}) {
        ScopedTz zone(tz);
        EXPECT_EQ(fault_day(at("2025-03-01T16:30:00.000Z")), "2025-03-02") << tz;
        EXPECT_EQ(fault_day(at("2025-03-01T15:59:59.999Z")), "2025-03-01") << tz;
    }
}

TEST_F(FaultQueue, TokenHashNeedsTheDesktopTokenPrefix) {
    testlib::TestKeyMaterial keys;
    auto store = credentials_file_path().value();
    auto seal = [&](const std::string& token) {
        CredentialPayload p;
        p.sessions[credentials_desktop_session_key()] = token;
        p.sessions["vandrel:https://other.example"] = "vdsk_at_other";
        ASSERT_TRUE(encrypt_credentials_file(store, p));
    };
    seal("vdsk_at_0123456789");
    EXPECT_EQ(fault_reporting_desktop_token(*settings_store), "vdsk_at_0123456789");
    EXPECT_EQ(fault_token_hash("vdsk_at_0123456789"), crypto::sha256_hex("vdsk_at_0123456789"));
    {
        // Any valid service address will do: the session key stays the default origin.
        ScopedEnv local("TARNWICK_SERVICE_BASE_URL", "http://127.0.0.1:9/");
        EXPECT_EQ(fault_reporting_desktop_token(*settings_store), "vdsk_at_0123456789");
        ScopedEnv invalid("TARNWICK_SERVICE_BASE_URL", "http://example.com");
        EXPECT_EQ(fault_reporting_desktop_token(*settings_store), std::nullopt);
    }
    ScopedClock clock(at("2025-03-02T00:00:00.000Z"));
    write_fault_queue(*settings_store, "codex_helper", std::nullopt);
    EXPECT_EQ(queue().pending.at(0).tokenHash, crypto::sha256_hex("vdsk_at_0123456789"));
    seal("VDSK_AT_0123456789");
    EXPECT_EQ(fault_reporting_desktop_token(*settings_store), std::nullopt);
    write_fault_queue(*settings_store, "codex_launch", std::nullopt);
    Fault f = queue().pending.at(1);
    EXPECT_EQ(f.tokenHash, std::nullopt);
    EXPECT_EQ(fault_dedup_key(f), "2025-03-02:codex_launch:anonymous");
    // A store that does not decrypt means no token, and the report is still queued.
    write_text(store, "garbage");
    EXPECT_EQ(fault_reporting_desktop_token(*settings_store), std::nullopt);
    write_fault_queue(*settings_store, "codex_settings", std::nullopt);
    EXPECT_EQ(queue().pending.size(), 3u);
}

TEST_F(FaultQueue, ReportCarriesTheLogExcerpt) {
    ScopedTz zone("Asia/Kolkata");
    ScopedClock clock(at("2025-03-02T00:00:00.000Z"));
    ASSERT_TRUE(log_event("launcher.fatal", Json{{"mode", "full"}, {"port", 57321}, {"message", "no route"}}));
    ASSERT_TRUE(log_event("bridge.watchdog_suspended", Json{{"port", 1}}));
    write_fault_queue(*settings_store, "codex_post_launch", std::nullopt);
    Fault f = queue().pending.at(0);
    ASSERT_TRUE(f.diagnosticLog);
    EXPECT_EQ(*f.diagnosticLog, "2025-03-02 05:30:00.000 +05:30 launcher.fatal port=57321");
}

// ---- the excerpt ----------------------------------------------------------------

std::string stamp(timefmt::SystemTime t) { return timefmt::format_log_local(t); }

TEST(FaultLogExcerpt, TimeWindowAndEventNames) {
    ScopedTz zone("Asia/Shanghai");
    auto now = at("2025-03-02T12:00:00.000Z");
    auto line = [](timefmt::SystemTime t, std::string_view event, std::string_view rest = "") {
        return fmt::format("{} pid=42 {} [src/app/x.cpp:1]{}\n", stamp(t), event, rest);
    };
    struct Case {
        std::string line;
        bool kept;
    } cases[] = {
        {line(now - 24h, "launcher.a"), true},
        {line(now - 24h - 1ms, "launcher.b"), false},
        {line(now + 5min, "helper.c"), true},
        {line(now + 5min + 1ms, "helper.d"), false},
        {line(now, "claude.start"), true},
        {line(now, "manager.x"), true},
        {line(now, "fault.queue_write_failed"), false},
        {line(now, "bridge.watchdog_suspended"), false},
        {line(now, "launcher.ünï"), false},
        {line(now, "helper."), true},      // seven bytes is enough
        {line(now, "claude"), false},     // no prefix
        {line(now, "launcher.a/b"), false},
        {line(now, "Launcher.up"), false},
        {fmt::format("{} pid=42 launcher.last", stamp(now)), false},  // no blank after the event
        {fmt::format("{}pid=42 launcher.x [l]\n", stamp(now)), true},  // white space before pid is optional
        {fmt::format("{}  pid=42 launcher.y [l]\n", stamp(now)), true},
        {fmt::format("{} pid= launcher.z [l]\n", stamp(now)), false},
        {fmt::format("{} pid=4a launcher.z [l]\n", stamp(now)), false},
        {fmt::format("{} pid=42  launcher.z [l]\n", stamp(now)), false},  // two blanks: empty event name
        {fmt::format("{} pid=٤٢ launcher.z [l]\n", stamp(now)), false},  // digits, but not ASCII
        {"2025-03-02 20:00:00.000 +0800 pid=1 launcher.z [l]\n", false},
        {"2025-03-02T20:00:00.000 +08:00 pid=1 launcher.z [l]\n", false},
        {"2025-03-02 20:00:00.00 +08:00  pid=1 launcher.z [l]\n", false},
        {"2025-03-02 20:00:00.000 +08:00", false},
        {"2025-02-30 20:00:00.000 +08:00 pid=1 launcher.z [l]\n", false},
        {"2025-03-02 12:00:00.000 +00:00 pid=1 launcher.utc [l]\n", true},  // instants, not local times
    };
    for (const auto& c : cases) {
        std::string ex = fault_log_excerpt_text(c.line, now);
        EXPECT_EQ(!ex.empty(), c.kept) << c.line;
        if (c.kept) {
            EXPECT_EQ(ex.find("pid="), std::string::npos);
            EXPECT_EQ(ex.find("[src"), std::string::npos);
            EXPECT_EQ(ex.find("[l]"), std::string::npos);
        }
    }
    // The 30th byte must start a character.
    std::string cut = stamp(now).substr(0, 29) + "\xc3\xa9" + " pid=1 launcher.z [l]";
    EXPECT_EQ(fault_log_excerpt_text(cut, now), "");
}

TEST(FaultLogExcerpt, FieldFilter) {
    ScopedTz zone("UTC");
    auto now = at("2025-03-02T12:00:00.000Z");
    std::string s = stamp(now);
    auto ex = [&](std::string_view fields) {
        return fault_log_excerpt_text(fmt::format("{} pid=7 launcher.step [src/x.cpp:9] {}", s, fields), now);
    };
    std::string head = s + " launcher.step";
    EXPECT_EQ(ex("port=57321"), head + " port=57321");
    // At most ten bytes, so a sign takes a digit's place.
    EXPECT_EQ(ex("port=57a21 port=12345678901 port= port=+ pid=-2147483648 pid=+2147483647 pid=2147483648 "
                 "pid=2147483647 pid=-214748364 pid=+0"),
              head + " pid=2147483647 pid=-214748364 pid=+0");
    EXPECT_EQ(ex("os_error=2147483648 exitCode=-1 elapsedMs=0012 debug_port=9229 helper_port=57321 "
                 "http_status=502 stdoutBytes=1 stderrBytes=2"),
              head + " exitCode=-1 elapsedMs=0012 debug_port=9229 helper_port=57321 http_status=502 stdoutBytes=1 "
                     "stderrBytes=2");
    EXPECT_EQ(ex("stage=opening stage=Opening stage=waiting_page stage=other"),
              head + " stage=opening stage=waiting_page");
    EXPECT_EQ(ex("error_kind=NotFound error_kind=notfound error_kind=ConnectionRefused"),
              head + " error_kind=NotFound error_kind=ConnectionRefused");
    EXPECT_EQ(ex("message=secret path=/home/u port=1 port=1"), head + " port=1 port=1");
    // Pieces split at any run of Unicode white space.
    EXPECT_EQ(ex("port=1\u3000\u00a0port=2\tstage=loading"), head + " port=1 port=2 stage=loading");
    EXPECT_EQ(ex(""), head);
}

TEST(FaultLogExcerpt, JoinKeepsTheNewestLinesThatFit) {
    ScopedTz zone("UTC");
    auto now = at("2025-03-02T12:00:00.000Z");
    std::string log;
    for (int i = 0; i < 1000; ++i) log += fmt::format("{} pid=1 launcher.line{:04} [x] port=1\n", stamp(now), i);
    std::string ex = fault_log_excerpt_text(log, now);
    EXPECT_LE(ex.size(), 7800u);
    EXPECT_GT(ex.size(), 7700u);
    EXPECT_TRUE(ex.ends_with("launcher.line0999 port=1"));
    EXPECT_EQ(ex.find('\n', ex.size() - 1), std::string::npos);
    // One newest line longer than the limit leaves nothing, even with shorter ones before it.
    std::string fields;
    while (fields.size() < 7800) fields += " port=1";
    std::string big = fmt::format("{} pid=1 launcher.a [x] port=2\n{} pid=1 launcher.b [x]{}\n", stamp(now), stamp(now), fields);
    EXPECT_EQ(fault_log_excerpt_text(big, now), "");
}

TEST(FaultLogExcerpt, LinesTheRealWriterProduces) {
    // Whatever zone the machine is in, the writer's lines pass the excerpt's tests.
    for (const char* tz : {"UTC", "Asia/Shanghai", "Asia/Kolkata", "America/St_Johns"}) {
        ScopedTz zone(tz);
        testlib::TempDir dir;
        auto now = timefmt::now();
        ASSERT_TRUE(log_event_to(dir / "l.log", "helper.listening", Json{{"port", 57321}, {"host", "127.0.0.1"}}));
        ASSERT_TRUE(log_event_to(dir / "l.log", "launcher.stage", Json{{"stage", "loading"}, {"elapsedMs", 12}}));
        std::string ex = fault_log_excerpt(dir / "l.log", now);
        auto lines = split_lines(ex);
        ASSERT_EQ(lines.size(), 2u) << tz << "\n" << read_text(dir / "l.log");
        EXPECT_TRUE(lines[0].ends_with(" helper.listening port=57321")) << lines[0];
        EXPECT_TRUE(lines[1].ends_with(" launcher.stage stage=loading elapsedMs=12")) << lines[1];
        EXPECT_EQ(fault_log_excerpt(dir / "missing.log", now), "");
    }
}

TEST(FaultLogExcerpt, ReadsOnlyTheTail) {
    ScopedTz zone("UTC");
    auto now = at("2025-03-02T12:00:00.000Z");
    testlib::TempDir dir;
    std::string early = fmt::format("{} pid=1 launcher.early [x]\n", stamp(now));
    std::string filler(140000, '#');
    write_text(dir / "l.log", early + filler + "\n" + fmt::format("{} pid=1 launcher.late [x]\n", stamp(now)));
    EXPECT_EQ(fault_log_excerpt(dir / "l.log", now), stamp(now) + " launcher.late");
}

TEST(FaultRecords, RoundTripAndReaderLimits) {
    Fault f{"id", "codex_helper", "t", "d", "h", INT32_MIN, "line\n\"q\""};
    std::string text = fault_serialize(f).value();
    EXPECT_EQ(text, R"({"id":"id","code":"codex_helper","occurredAt":"t","day":"d","tokenHash":"h",)"
                    R"("osError":-2147483648,"diagnosticLog":"line\n\"q\""})");
    EXPECT_EQ(fault_parse(text).value(), f);
    EXPECT_EQ(fault_parse(R"({"id":"i","code":"c","occurredAt":"t","day":"d"})").value().osError, std::nullopt);
    EXPECT_FALSE(fault_parse(R"({"id":"i","code":"c","occurredAt":"t","day":"d","osError":"1"})"));
    EXPECT_FALSE(fault_parse(R"({"id":"i","code":"c","occurredAt":"t","day":"d","osError":-2147483649})"));
    EXPECT_FALSE(fault_parse(R"({"id":"i","code":"c","occurredAt":"t"})"));
    EXPECT_FALSE(fault_parse(R"({"id":"i","id":"i","code":"c","occurredAt":"t","day":"d"})"));
    EXPECT_EQ(fault_queue_serialize(Queue{}).value(), R"({"pending":[],"sent":[]})");
    EXPECT_TRUE(fault_code_is_known("claude_runtime_prepare"));
    EXPECT_FALSE(fault_code_is_known("claude_runtime_prepare "));
}

// ---- across processes -------------------------------------------------------------

// Runs `body` in a child process; returns its exit status.
template <class F>
pid_t spawn(F body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The side files that hold reports waiting for the lock.
std::vector<std::filesystem::path> side_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        if (name.starts_with(kFaultSideFilePrefix) && name.ends_with(kFaultSideFileSuffix)) out.push_back(e.path());
    }
    return out;
}

std::filesystem::perms mode_of(const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
}

// Two processes write at once: the first half of their reports while another
// program holds the lock (every one of them must wait beside the queue), the
// second half against each other. A last report, written while nobody else
// holds the lock, finds all of them in the queue. However slow the machine, a
// report that does not get the lock in time is kept, so nothing here depends
// on timing.
TEST_F(FaultQueue, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kPerProcess = 60;
    std::filesystem::create_directories(home.data_dir());
    auto writer = [&](const char* code, int from, int to, std::chrono::milliseconds wait) {
        return spawn([=, store = settings_store] {
            // A different UTC+08:00 day for every report, so none is a duplicate.
            for (int i = from; i < to; ++i) {
                timefmt::set_clock_for_tests([i] { return at("2025-01-01T00:00:00.000Z") + std::chrono::hours(24 * i); });
                write_fault_queue(*store, code, i, wait);
            }
        });
    };
    {
        auto held = platform::file_lock_wait(lock_path);
        ASSERT_TRUE(held);
        pid_t a = writer("codex_helper", 0, kPerProcess / 2, 0ms), b = writer("codex_launch", 0, kPerProcess / 2, 0ms);
        ASSERT_EQ(wait_status(a), 0);
        ASSERT_EQ(wait_status(b), 0);
        EXPECT_FALSE(std::filesystem::exists(queue_path));
        EXPECT_EQ(side_files(home.data_dir()).size(), static_cast<std::size_t>(kPerProcess));
    }
    pid_t a = writer("codex_helper", kPerProcess / 2, kPerProcess, kFaultQueueLockWait);
    pid_t b = writer("codex_launch", kPerProcess / 2, kPerProcess, kFaultQueueLockWait);
    ASSERT_EQ(wait_status(a), 0);
    ASSERT_EQ(wait_status(b), 0);
    {
        ScopedClock clock(at("2026-01-01T00:00:00.000Z"));
        write_fault_queue(*settings_store, "codex_settings", std::nullopt);
    }
    Queue q = queue();
    EXPECT_EQ(q.pending.size(), 2u * kPerProcess + 1);
    std::set<std::string> keys;
    for (const auto& f : q.pending) keys.insert(fault_dedup_key(f));
    EXPECT_EQ(keys.size(), 2u * kPerProcess + 1);
    EXPECT_TRUE(side_files(home.data_dir()).empty());
    EXPECT_EQ(failed_events(), 0);
}

TEST_F(FaultQueue, WaitsForTheLockHeldByAnotherProgram) {
    ScopedClock clock(at("2025-03-02T00:00:00.000Z"));
    std::filesystem::create_directories(home.data_dir());
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = spawn([&] {
        char c;
        (void)::read(go[0], &c, 1);
        write_fault_queue(*settings_store, "codex_launch", std::nullopt);
    });
    // Take the lock as the manager program would, then let the child try.
    auto lock = platform::file_lock_wait(lock_path);
    ASSERT_TRUE(lock);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(std::filesystem::exists(queue_path));  // the child is still waiting
    // The manager's own change under the lock.
    seed({{make_fault("2025-03-01", "codex_helper")}, {"2025-03-02:claude_launch:anonymous"}});
    lock->release();
    ASSERT_EQ(wait_status(child), 0);
    Queue q = queue();
    ASSERT_EQ(q.pending.size(), 2u);
    EXPECT_EQ(q.pending[1].code, "codex_launch");
    EXPECT_EQ(q.sent, std::vector<std::string>{"2025-03-02:claude_launch:anonymous"});
    ::close(go[0]);
    ::close(go[1]);
}

// A holder that never lets go (a hung manager) costs neither a hung launcher
// nor the report: after the bounded wait the report waits in a side file of
// its own, and the next writer that holds the lock puts it into the queue.
TEST_F(FaultQueue, AReportThatCannotWaitForTheLockIsMergedByTheNextWriter) {
    ScopedClock clock(at("2025-03-02T00:00:00.000Z"));
    std::filesystem::create_directories(home.data_dir());
    {
        auto lock = platform::file_lock_wait(lock_path);
        ASSERT_TRUE(lock);
        const auto began = std::chrono::steady_clock::now();
        write_fault_queue(*settings_store, "codex_launch", std::nullopt, 200ms);
        EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
        EXPECT_FALSE(std::filesystem::exists(queue_path));
        auto waiting = side_files(home.data_dir());
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(mode_of(waiting[0]), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        auto kept = fault_parse(read_text(waiting[0]));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->code, "codex_launch");
        const std::string log = read_text(log_path);
        EXPECT_NE(log.find(" fault.queue_lock_timed_out "), std::string::npos) << log;
    }
    write_fault_queue(*settings_store, "codex_helper", std::nullopt);
    Queue q = queue();
    ASSERT_EQ(q.pending.size(), 2u);
    EXPECT_EQ(q.pending[0].code, "codex_launch");
    EXPECT_EQ(q.pending[1].code, "codex_helper");
    EXPECT_TRUE(side_files(home.data_dir()).empty());
    EXPECT_EQ(failed_events(), 0);
}

// On a fresh home the queue makes the data folder itself: the folder is the
// user's alone, and so are the queue and its lock file.
TEST_F(FaultQueue, FreshHomeGetsUserOnlyFolderAndFiles) {
    ScopedClock clock(at("2025-03-02T00:00:00.000Z"));
    ASSERT_FALSE(std::filesystem::exists(home.data_dir()));
    write_fault_queue(*settings_store, "codex_launch", std::nullopt);
    using std::filesystem::perms;
    EXPECT_EQ(mode_of(home.data_dir()), perms::owner_all);
    EXPECT_EQ(mode_of(queue_path), perms::owner_read | perms::owner_write);
    EXPECT_EQ(mode_of(lock_path), perms::owner_read | perms::owner_write);
}

}  // namespace
}  // namespace vv::service
