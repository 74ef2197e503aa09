#pragma once
// Secrets in what the page sees of the settings. The page's settings screen
// gets the serialised settings with every API key and bearer token masked the
// way the stored key masks are written ("sk-abc••••wxyz"); a patch that sends
// such a mask back keeps the stored secret.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "settings/settings.h"

namespace vv::bridge {

// The secret values a configuration text (TOML) or an auth text (JSON) holds,
// each as it is written in the text.
std::vector<std::string> config_text_secrets(std::string_view toml_text);
std::vector<std::string> auth_text_secrets(std::string_view json_text);

// The serialised settings (an object) with the secrets masked in place.
void settings_mask_secrets(Json& serialized);

// The patch with every mask of a stored secret put back to the secret itself:
// a profile's own stored keys first (matched by id), then any other stored
// key the mask stands for. A key that stays a mask refuses the patch
// ("设置未保存：<profile> 的 Key 仍是遮盖值").
Result<Json> settings_patch_restore_secrets(Json patch, const settings::BackendSettings& stored);

}  // namespace vv::bridge
