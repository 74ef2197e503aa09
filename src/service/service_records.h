#pragma once
// The vendor service's answer records, read strictly from JSON: the envelope
// of both desktop bootstrap answers and the records inside it. Read only,
// never written back.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "settings/settings.h"

namespace vv::service {

using settings::RelayProtocol;

struct ApiError {
    std::string message;
};

struct DesktopUser {
    std::string id;
    std::string name;
    std::string email;
    std::string avatar;
};

struct DesktopApiKeyOption {
    std::uint64_t id = 0;
    std::string name;
    std::string masked;
    bool isDefault = false;
    std::optional<std::string> localId;
};

struct DesktopGateway {
    std::string baseUrl;
    RelayProtocol protocol = RelayProtocol::Responses;
    std::string model;
    std::vector<std::string> models;
};

struct DesktopCredential {
    std::string apiKey;
    std::string baseUrl;
    RelayProtocol protocol = RelayProtocol::Responses;
    std::string model;
    std::vector<std::string> models;
    std::map<std::string, std::string> modelContextWindows;
};

struct DesktopBootstrap {
    DesktopUser user;
    DesktopCredential credential;
};

struct DesktopBootstrapOptions {
    DesktopUser user;
    std::vector<DesktopApiKeyOption> apiKeys;
    std::optional<std::uint64_t> recommendedApiKeyId;
    DesktopGateway gateway;
};

template <class T>
struct ApiEnvelope {
    std::optional<bool> success;
    std::optional<T> data;
    std::optional<ApiError> error;
};

// The id member of a user: a string as read, a number as the JSON writer prints it.
Result<std::string> desktop_user_id_text(const Json& value);

// Reads the complete body of an answer: exactly one JSON value, white space
// (blank, tab, line feed, carriage return) around it allowed.
Result<ApiEnvelope<DesktopBootstrap>> read_bootstrap_envelope(std::string_view body);
Result<ApiEnvelope<DesktopBootstrapOptions>> read_bootstrap_options_envelope(std::string_view body);

}  // namespace vv::service
