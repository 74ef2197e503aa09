#include "platform/window_activation.h"

namespace vv::platform {

Status window_activate_for_process(std::uint32_t) { return fail(kWindowActivationUnavailable); }

}  // namespace vv::platform
