// The settings store applies the relay configuration's profile rules (the
// normalisation of a loaded profile, Chat Completions routing); the shipped
// program installs them at start-up, and so does this test program.
#include "relay/relay_config.h"

namespace {
const bool installed = (vv::relay::install_profile_rules(), true);
}  // namespace
