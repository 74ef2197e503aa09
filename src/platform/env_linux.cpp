#include <cstdlib>

#include "common/text.h"
#include "platform/env.h"

namespace vv::platform {

EnvValue env_read(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return {};
    EnvValue v;
    v.value = raw;
    v.state = text::is_valid_utf8(v.value) ? EnvValue::State::Set : EnvValue::State::NotUnicode;
    return v;
}

std::optional<std::string> env_text(const char* name) {
    auto v = env_read(name);
    if (v.is_text()) return v.value;
    return std::nullopt;
}

std::optional<std::string_view> env_text_view(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw || !text::is_valid_utf8(raw)) return std::nullopt;
    return std::string_view(raw);
}

}  // namespace vv::platform
