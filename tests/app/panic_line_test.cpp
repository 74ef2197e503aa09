// The panic report when memory has run out. This program's global operator new
// fails on a thread that asks it to, and the launcher's panic line must still
// reach the log, the same line as when memory is there.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <regex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/entry.h"
#include "async/panic.h"
#include "common/text.h"
#include "common/time.h"
#include "support/event_log.h"
#include "testlib/fixtures.h"

namespace {

thread_local bool t_refuse_allocation = false;

void* allocate(std::size_t n) {
    if (t_refuse_allocation) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

// Every allocation of this thread fails while it lives.
class RefusedAllocation {
public:
    RefusedAllocation() { t_refuse_allocation = true; }
    ~RefusedAllocation() { t_refuse_allocation = false; }
    RefusedAllocation(const RefusedAllocation&) = delete;
    RefusedAllocation& operator=(const RefusedAllocation&) = delete;
};

}  // namespace

// The plain forms of the global allocation functions and every form of release
// that can free what they hand out (the aligned forms stay the runtime's own).
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vv::app {
namespace {

using testlib::ScopedHome;

std::vector<std::string> log_lines(const ScopedHome& home) {
    const std::string text = testlib::read_text(home.data_dir() / "vandrel-vivaze.log");
    EXPECT_TRUE(text.empty() || text.ends_with('\n')) << text;
    std::vector<std::string> lines;
    for (std::string_view line : text::split_lines(text)) lines.emplace_back(line);
    return lines;
}

// The line of a panic event: the log's time, this process, the hook's own call
// site, then the fields.
const std::regex kPanicLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d pid=(\d+) launcher\.panic )"
                            R"(\[src/app/entry\.cpp:\d+\] (.*)$)");

// A panic reported with memory there and again with none to be had: both
// lines reach the log, and with the clock standing still they are the same.
TEST(PanicLine, WrittenWhenAllocationFails) {
    ScopedHome home;
    async::set_panic_hook(&launcher_panic_hook);
    const auto stopped = timefmt::SystemTime(std::chrono::milliseconds(1740816550123));
    timefmt::set_clock_for_tests([stopped] { return stopped; });
    const std::string home_text = home.path().string();
    const auto raised = std::source_location::current();
    const auto started = std::source_location::current();
    auto place = [](const std::source_location& where) {
        return std::string(where.file_name()) + ":" + std::to_string(where.line());
    };
    // Everything a report is given is built before allocation is refused.
    struct Case {
        const char* name;
        std::function<void()> report;
        std::string fields;
    } cases[] = {
        {"hook, home masked",
         [message = home_text + "/settings.json went wrong"] { launcher_panic_hook(message, "src/x.cpp:12"); },
         "message=~/settings.json went wrong location=src/x.cpp:12"},
        {"hook, escapes and a byte that is not UTF-8",
         [] { launcher_panic_hook("tab\there\nnext \x1b[0m \xff end", "src/y.cpp:7"); },
         "message=tab\\there\\nnext \\u{1b}[0m \xef\xbf\xbd end location=src/y.cpp:7"},
        {"a task's panic, at the place it was raised",
         [e = std::make_exception_ptr(async::PanicError("the thread store went away", raised)), started] {
             async::report_panic(e, started);
         },
         "message=the thread store went away location=" + place(raised)},
        {"an exception of no known kind, where its task started",
         [e = std::make_exception_ptr(42), started] { async::report_panic(e, started); },
         "message=unknown panic payload location=" + place(started)},
    };
    for (const auto& c : cases) {
        const std::size_t before = log_lines(home).size();
        c.report();
        bool refused = false;
        {
            RefusedAllocation none;
            try {
                ::operator delete(::operator new(64));
            } catch (const std::bad_alloc&) {
                refused = true;
            }
            c.report();
        }
        ASSERT_TRUE(refused) << c.name;
        const auto lines = log_lines(home);
        ASSERT_EQ(lines.size(), before + 2) << c.name;
        std::smatch with_memory, without;
        ASSERT_TRUE(std::regex_match(lines[before], with_memory, kPanicLine)) << c.name << ": " << lines[before];
        ASSERT_TRUE(std::regex_match(lines[before + 1], without, kPanicLine)) << c.name << ": " << lines[before + 1];
        EXPECT_EQ(with_memory[1].str(), std::to_string(::getpid())) << c.name;
        EXPECT_EQ(with_memory[2].str(), c.fields) << c.name;
        EXPECT_EQ(lines[before + 1], lines[before]) << c.name;
    }
    timefmt::set_clock_for_tests({});
    async::set_panic_hook(nullptr);
}

// A std::bad_alloc that nothing catches, on a thread of its own, while the
// thread can allocate nothing: the process ends with the panic code and the
// log says why.
TEST(PanicLine, UncaughtOutOfMemoryOnAThreadIsLogged) {
    ScopedHome home;
    EXPECT_EXIT(
        {
            std::set_terminate(&launcher_terminate_handler);
            (void)support::log_event("test.started");
            std::thread([] {
                t_refuse_allocation = true;
                throw std::bad_alloc();
            }).join();
        },
        ::testing::ExitedWithCode(kExitPanic), "");
    const auto lines = log_lines(home);
    ASSERT_EQ(lines.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1], m, kPanicLine)) << lines[1];
    EXPECT_EQ(m[2].str(), "message=std::bad_alloc location=unknown:0");
}

}  // namespace
}  // namespace vv::app
