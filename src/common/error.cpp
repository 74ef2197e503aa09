#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace vv {

Error Error::os(int code) {
    Error e(std::system_category().message(code));
    e.os_code_ = code;
    return e;
}

Error Error::os(const std::error_code& ec) {
    Error e(ec.message());
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) e.os_code_ = ec.value();
    return e;
}

Error Error::last_os() { return os(errno); }

Error Error::context(std::string outer) const& {
    Error e(std::move(outer));
    e.cause_ = std::make_shared<const Error>(*this);
    return e;
}

Error Error::context(std::string outer) && {
    Error e(std::move(outer));
    e.cause_ = std::make_shared<const Error>(std::move(*this));
    return e;
}

std::optional<int> Error::first_os_code() const {
    for (const Error* e = this; e; e = e->cause()) {
        if (e->os_code_) return e->os_code_;
    }
    return std::nullopt;
}

const Error& Error::root() const {
    const Error* e = this;
    while (e->cause()) e = e->cause();
    return *e;
}

std::string Error::chain_text(std::string_view separator) const {
    std::string out = message_;
    for (const Error* e = cause(); e; e = e->cause()) {
        out.append(separator);
        out.append(e->message_);
    }
    return out;
}

}  // namespace vv
