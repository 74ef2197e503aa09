#pragma once
// Which Codex auth.json files this system wrote, and for which relay profile.
//
// A relay profile without a key of its own may use the OPENAI_API_KEY of the
// Codex home's auth.json, but only when that file is one this system wrote
// for that very profile: an auth.json left by the official client's API-key
// login (or by hand) holds the user's key for another service, which must
// never go to a third-party relay. The record is kept in the data folder
// ("codex-auth-marks.json", one entry per auth.json path: the profile id and
// the SHA-256 of the text written), so Codex's own file keeps its format.
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace vv::support {

inline constexpr const char* kAuthMarksFileName = "codex-auth-marks.json";

// Records that `content` was just written to `auth_json` for `profile_id`.
Status auth_json_mark_written(const std::filesystem::path& auth_json, std::string_view profile_id,
                              std::string_view content);
// Whether `content` (the file's current text) is what this system last wrote
// to `auth_json` for `profile_id`.
bool auth_json_written_for(const std::filesystem::path& auth_json, std::string_view profile_id,
                           std::string_view content);

}  // namespace vv::support
