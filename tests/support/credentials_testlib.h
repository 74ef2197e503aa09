#pragma once
// Key material of the tests' own for the credential store, installed through
// the override file, and a hand-made envelope writer that uses only the
// primitives (so the tests do not check the store with itself).
#include <string>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "support/credentials_store.h"
#include "testlib/fixtures.h"

namespace vv::testlib {

inline constexpr const char* kTestCurrentLabel = "test-current-label-0123456789abcdefghijklmnopq";       // 46
inline constexpr const char* kTestCurrentAppId = "test.current.application.id/0123456789abcdefghijklmnopqrst";  // 58
inline constexpr const char* kTestLegacyLabel = "test-legacy-label-0123456789abcdefghijklmnopq";        // 45
inline constexpr const char* kTestLegacyAppId = "test.legacy.application.id/0123456789abcdefghijklmnopqrstuv";  // 59

class TestKeyMaterial {
public:
    TestKeyMaterial()
        : env_(support::kCredentialKeysFileEnv, (dir_ / "keys.json").string()) {
        nlohmann::ordered_json keys = {
            {"vandrel-vivaze-credentials", {{"keyLabel", kTestCurrentLabel}, {"applicationId", kTestCurrentAppId}}},
            {"tarnwick-credentials", {{"keyLabel", kTestLegacyLabel}, {"applicationId", kTestLegacyAppId}}},
        };
        write_text(dir_ / "keys.json", keys.dump(2));
    }
    std::filesystem::path file() const { return dir_ / "keys.json"; }

private:
    TempDir dir_;
    ScopedEnv env_;
};

// An envelope made from the primitives: key = SHA-256(label || salt || app id),
// AES-256-GCM with the app id as associated data.
inline nlohmann::ordered_json hand_made_envelope(const std::string& payload_text, const std::string& format,
                                                 const std::string& label, const std::string& app_id) {
    std::string salt = crypto::random_bytes(16).value();
    std::string nonce = crypto::random_bytes(12).value();
    auto d = crypto::sha256({label, salt, app_id});
    std::string key(reinterpret_cast<const char*>(d.data()), d.size());
    auto g = crypto::AesGcm::create(key).value();
    std::string sealed = g.seal(nonce, app_id, payload_text).value();
    return {{"format", format},
            {"version", 1},
            {"keyDerivation", {{"name", "sha256-app-key"}, {"salt", crypto::base64_encode(salt)}}},
            {"cipher", {{"name", "aes-256-gcm"}, {"nonce", crypto::base64_encode(nonce)}}},
            {"ciphertext", crypto::base64_encode(sealed)}};
}

}  // namespace vv::testlib
