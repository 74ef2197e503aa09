#include "platform/app_activation.h"

namespace vv::platform {

Result<std::uint32_t> packaged_app_activate(const std::string&, const std::string&) {
    return fail(kPackagedActivationUnavailable);
}

}  // namespace vv::platform
