#pragma once
// Panics: a failure the code did not expect (an exception escaping a task or
// a blocking job, or vv::async::panic). The process installs one hook that
// reports them; a panic ends only the task it happened in.
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace vv::async {

// An explicit panic, carrying the place it was raised.
class PanicError : public std::exception {
public:
    PanicError(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::source_location& where() const { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Called with the panic's message and "file:line" of where it happened (or,
// when that is unknown, where the failing task was started).
using PanicHook = void (*)(std::string_view message, std::string_view location);
void set_panic_hook(PanicHook hook);

// The payload text of a caught exception: the message of a std::exception or
// of a thrown text, else "unknown panic payload".
std::string panic_message(std::exception_ptr error);
// The same text without a copy (nothing is allocated): it lives as long as the
// exception `error` holds.
std::string_view panic_message_view(const std::exception_ptr& error);
// Passes a caught panic to the hook (no-op without one). Nothing is allocated
// on the way to the hook: the panic may be that memory has run out.
void report_panic(std::exception_ptr error, const std::source_location& fallback);
void report_panic_text(std::string_view message, std::string_view location);

}  // namespace vv::async
