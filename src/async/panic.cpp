#include "async/panic.h"

#include <atomic>
#include <string>

namespace vv::async {

namespace {
std::atomic<PanicHook> g_hook{nullptr};

std::string location_text(const std::source_location& where) {
    return std::string(where.file_name()) + ":" + std::to_string(where.line());
}
}  // namespace

void panic(std::string message, std::source_location where) { throw PanicError(std::move(message), where); }

void set_panic_hook(PanicHook hook) { g_hook.store(hook); }

std::string panic_message(std::exception_ptr error) {
    if (!error) return "unknown panic payload";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const char* text) {
        return text ? std::string(text) : std::string("unknown panic payload");
    } catch (const std::string& text) {
        return text;
    } catch (...) {
        return "unknown panic payload";
    }
}

std::string panic_location(std::exception_ptr error, const std::source_location& fallback) {
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const PanicError& p) {
            return location_text(p.where());
        } catch (...) {
        }
    }
    return location_text(fallback);
}

void report_panic_text(std::string_view message, std::string_view location) {
    if (auto hook = g_hook.load()) hook(message, location);
}

void report_panic(std::exception_ptr error, const std::source_location& fallback) {
    report_panic_text(panic_message(error), panic_location(error, fallback));
}

}  // namespace vv::async
