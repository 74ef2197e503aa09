#pragma once
// What the encrypted credential store holds: session tokens, the API keys of
// relay profiles, API keys the user added, stashed official Codex logins and
// the manager program's removal marks. The manager program reads and writes
// the same text, so the layout below is fixed: compact JSON, the five maps
// always present, map keys in ascending byte order.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace vv::support {

struct CustomApiKeyEntry {
    std::string name;
    std::string masked;
    std::string apiKey;
    std::uint64_t updatedAtMs = 0;
    bool operator==(const CustomApiKeyEntry&) const = default;
};

struct OfficialAuthEntry {
    std::optional<std::string> label;
    std::string authContents;
    std::uint64_t updatedAtMs = 0;
    bool operator==(const OfficialAuthEntry&) const = default;
};

struct CredentialPayload {
    std::map<std::string, std::string> sessions;
    std::map<std::string, std::string> apiKeys;
    std::map<std::string, CustomApiKeyEntry> customApiKeys;
    std::map<std::string, OfficialAuthEntry> officialAuths;
    std::map<std::string, std::uint64_t> removedOfficialAuths;
    bool operator==(const CredentialPayload&) const = default;
};

// Reads the payload text. A key given twice in the payload or in an entry, a
// missing `sessions` or entry field, or a value of the wrong kind fails; inside
// the five maps a repeated key lets the later entry win; unknown keys are ignored.
Result<CredentialPayload> credentials_payload_parse(std::string_view text);
Result<CredentialPayload> credentials_payload_from_json(const Json& value);
// The compact text, without any white space.
Result<std::string> credentials_payload_serialize(const CredentialPayload& payload);
Json credentials_payload_to_json(const CredentialPayload& payload);

// Readers used by the map reader for the entry records.
Status read_json(const Json& v, CustomApiKeyEntry& out);
Status read_json(const Json& v, OfficialAuthEntry& out);

}  // namespace vv::support
