#pragma once
// Program names of the installation. A name is the file name without the
// platform's executable suffix (".exe" on Windows, none here).
#include <string>
#include <string_view>

#include "platform/process.h"

namespace vv::app {

inline constexpr std::string_view kLauncherProgram = platform::kLauncherProgramName;
inline constexpr std::string_view kManagerProgram = "vandrel-vivaze-manager";
inline constexpr std::string_view kRuntimeProgram = platform::kRuntimeProgramName;
// The manager's other file name in the standard layout.
inline constexpr std::string_view kManagerAltProgram = "VerorirOveruz";

inline std::string exe_file_name(std::string_view program) { return platform::executable_file_name(program); }

}  // namespace vv::app
