// Queues one fault report the way the start-up sequence does, for the
// end-to-end tests: vvtool_creds_fault <code> [os_error]. The data directory
// follows HOME; the credential store's key material VANDREL_CREDENTIAL_KEYS_FILE.
#include <cstdlib>
#include <iostream>
#include <optional>

#include "service/fault_reporting.h"
#include "testlib/settings_store.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: vvtool_creds_fault <code> [os_error]\n";
        return 2;
    }
    std::optional<std::int32_t> os_error;
    if (argc == 3) os_error = static_cast<std::int32_t>(std::strtol(argv[2], nullptr, 10));
    vv::service::write_fault_queue(*vv::testlib::relay_rules_store(), argv[1], os_error);
    return 0;
}
