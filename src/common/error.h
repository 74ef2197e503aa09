#pragma once
// The one error type of the system: a message with an optional cause chain and,
// where the failure came from the operating system, its error code.
// Functions return Result<T>; nothing is thrown across module boundaries.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vv {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // An operating-system failure: the message is the system's own text for the code.
    static Error os(int code);
    static Error os(const std::error_code& ec);
    // The current errno as an operating-system failure.
    static Error last_os();

    // Wraps this error as the cause of a new outer message.
    [[nodiscard]] Error context(std::string outer) const&;
    [[nodiscard]] Error context(std::string outer) &&;

    // A refusal only the user can mend (a choice, a login or a key missing):
    // the proxy answers it as the client's error, so that clients show it at
    // once instead of retrying. Only this level is marked; an outer context
    // is a failure of its own.
    [[nodiscard]] Error as_user_refusal() && {
        user_refusal_ = true;
        return std::move(*this);
    }
    bool is_user_refusal() const { return user_refusal_; }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    // The code of this level only.
    std::optional<int> os_code() const { return os_code_; }
    // The first operating-system code found walking from the outermost level inwards.
    std::optional<int> first_os_code() const;
    // The innermost error of the chain.
    const Error& root() const;

    // Every level joined with the separator, outermost first:
    // "failed to write x: No such file or directory".
    std::string chain_text(std::string_view separator = ": ") const;
    // "what failed：cause" with a full-width colon: how tests and the test
    // tools print an error whole.
    std::string user_text_for_tests() const { return chain_text("："); }

private:
    std::string message_;
    std::optional<int> os_code_;
    bool user_refusal_ = false;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
// A refusal only the user can mend (see Error::as_user_refusal).
inline std::unexpected<Error> refuse(std::string message) {
    return std::unexpected(Error(std::move(message)).as_user_refusal());
}

}  // namespace vv
