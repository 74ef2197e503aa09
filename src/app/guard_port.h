#pragma once
// The port of the single-instance guard: a Codex client profile's own, else the
// default from the environment.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/text.h"
#include "platform/env.h"
#include "settings/settings.h"

namespace vv::app {

inline constexpr std::uint16_t kDefaultGuardPort = 57320;

// A port number as the guard variables write it: an optional "+", then decimal
// digits only (no blanks, no sign "-"), at most 65535.
inline std::optional<std::uint16_t> guard_port_parse(std::string_view text) {
    auto value = text::decimal_u64(text, 65535);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// The first rule that gives a port:
//  1. TARNWICK_GUARD_PORT when set to valid Unicode, else TARNWICK_LAUNCHER_GUARD_PORT;
//     the chosen text must parse (one that does not skips to rule 2, without
//     trying the other variable);
//  2. 57320 + TARNWICK_GUARD_PORT_OFFSET, wrapping at 65536;
//  3. 57320 + (sum of the UTF-8 bytes of USERNAME, modulo 65536) modulo 1000;
//  4. 57320.
inline std::uint16_t guard_port_from_env() {
    auto chosen = platform::env_text("TARNWICK_GUARD_PORT");
    if (!chosen) chosen = platform::env_text("TARNWICK_LAUNCHER_GUARD_PORT");
    if (chosen) {
        if (auto port = guard_port_parse(*chosen)) return *port;
    }
    if (auto offset_text = platform::env_text("TARNWICK_GUARD_PORT_OFFSET")) {
        if (auto offset = guard_port_parse(*offset_text))
            return static_cast<std::uint16_t>((std::uint32_t{kDefaultGuardPort} + *offset) % 65536);
    }
    if (auto user = platform::env_text("USERNAME")) {
        std::uint16_t sum = 0;  // wraps at 65536
        for (unsigned char c : *user) sum = static_cast<std::uint16_t>(sum + c);
        return static_cast<std::uint16_t>(kDefaultGuardPort + sum % 1000);
    }
    return kDefaultGuardPort;
}

// A client profile's guard port, 21000 + (helperPort - 20000, or 0 below 20000) mod 1000;
// without a profile the default guard port from the environment.
inline std::uint16_t launcher_guard_port_for_instance(const std::optional<settings::CodexClientProfile>& profile) {
    if (!profile) return guard_port_from_env();
    std::uint32_t over = profile->helperPort >= 20000 ? profile->helperPort - 20000u : 0u;
    return static_cast<std::uint16_t>(21000 + over % 1000);
}

}  // namespace vv::app
