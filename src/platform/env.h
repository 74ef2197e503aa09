#pragma once
// Environment reads. A variable can be unset, set to text that is not valid
// UTF-8 (Unicode), or set to a valid text; several rules treat the middle case
// apart, so the reader reports all three.
#include <optional>
#include <string>
#include <string_view>

namespace vv::platform {

struct EnvValue {
    enum class State { Unset, NotUnicode, Set };
    State state = State::Unset;
    std::string value;  // raw bytes when NotUnicode, the text when Set

    bool is_set() const { return state != State::Unset; }
    bool is_text() const { return state == State::Set; }
};

EnvValue env_read(const char* name);
// The text of a variable that is set and valid Unicode, else none.
std::optional<std::string> env_text(const char* name);
// The same without a copy (nothing is allocated): a view of the environment,
// valid until the variable is changed.
std::optional<std::string_view> env_text_view(const char* name);

}  // namespace vv::platform
