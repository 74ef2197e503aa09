#include "platform/trust_store.h"

namespace vv::platform {

std::vector<std::filesystem::path> system_root_bundle_paths() {
    return {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"};
}

}  // namespace vv::platform
