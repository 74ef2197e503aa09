#include "platform/process.h"

#include "common/text.h"

namespace vv::platform {

std::string executable_file_name(std::string_view program) {
    return std::string(program) + std::string(kExecutableSuffix);
}

bool is_launcher_image_name(std::string_view image_name) {
    return text::iequals_ascii(image_name, executable_file_name(kLauncherProgramName)) ||
           text::iequals_ascii(image_name, executable_file_name(kRuntimeProgramName));
}

bool process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    auto snapshot = process_snapshot();
    if (!snapshot) return false;
    for (const auto& e : *snapshot)
        if (e.pid == pid) return true;
    return false;
}

}  // namespace vv::platform
