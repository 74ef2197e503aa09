#pragma once
// Program names of the installation. A name is the file name without the
// platform's executable suffix (".exe" on Windows, none here).
#include <string>
#include <string_view>

namespace vv::app {

#ifdef _WIN32
inline constexpr std::string_view kExeSuffix = ".exe";
#else
inline constexpr std::string_view kExeSuffix = "";
#endif

inline constexpr std::string_view kLauncherProgram = "vandrel-vivaze";
inline constexpr std::string_view kManagerProgram = "vandrel-vivaze-manager";
inline constexpr std::string_view kRuntimeProgram = "vandrel-vivaze-runtime";
// The manager's other file name in the standard layout.
inline constexpr std::string_view kManagerAltProgram = "VerorirOveruz";

inline std::string exe_file_name(std::string_view program) {
    return std::string(program) + std::string(kExeSuffix);
}

}  // namespace vv::app
