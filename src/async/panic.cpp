#include "async/panic.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <string>

namespace vv::async {

namespace {
std::atomic<PanicHook> g_hook{nullptr};

// "file:line" in a buffer of its own (a very long file name is cut).
class LocationText {
public:
    explicit LocationText(const std::source_location& where) {
        const std::string_view file = where.file_name();
        size_ = std::min(file.size(), text_.size() - kLineRoom);
        std::memcpy(text_.data(), file.data(), size_);
        text_[size_++] = ':';
        size_ = static_cast<std::size_t>(std::to_chars(text_.data() + size_, text_.data() + text_.size(), where.line()).ptr -
                                         text_.data());
    }
    std::string_view view() const { return {text_.data(), size_}; }

private:
    static constexpr std::size_t kLineRoom = 16;  // ":" and the line number
    std::array<char, 1024> text_{};
    std::size_t size_ = 0;
};

std::source_location panic_where(const std::exception_ptr& error, const std::source_location& fallback) {
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const PanicError& p) {
            return p.where();
        } catch (...) {
        }
    }
    return fallback;
}
}  // namespace

void panic(std::string message, std::source_location where) { throw PanicError(std::move(message), where); }

void set_panic_hook(PanicHook hook) { g_hook.store(hook); }

std::string_view panic_message_view(const std::exception_ptr& error) {
    constexpr std::string_view kUnknown = "unknown panic payload";
    if (!error) return kUnknown;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const char* text) {
        return text ? std::string_view(text) : kUnknown;
    } catch (const std::string& text) {
        return text;
    } catch (...) {
        return kUnknown;
    }
}

std::string panic_message(std::exception_ptr error) { return std::string(panic_message_view(error)); }

void report_panic_text(std::string_view message, std::string_view location) {
    if (auto hook = g_hook.load()) hook(message, location);
}

void report_panic(std::exception_ptr error, const std::source_location& fallback) {
    report_panic_text(panic_message_view(error), LocationText(panic_where(error, fallback)).view());
}

}  // namespace vv::async
