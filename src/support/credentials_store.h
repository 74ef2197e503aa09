#pragma once
// The credential store file "credentials.enc": a small JSON envelope that names
// its format, key derivation and cipher and carries the encrypted payload as
// Base64. The manager program reads and writes the same envelope; files are
// read in the current and the legacy format and always written in the current
// one. Nothing is cached: every call reads (or writes) the whole file with a
// key derived for that call and wiped afterwards.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "support/credentials_payload.h"

namespace vv::support {

inline constexpr std::string_view kCredentialFormatCurrent = "vandrel-vivaze-credentials";
inline constexpr std::string_view kCredentialFormatLegacy = "tarnwick-credentials";
inline constexpr std::uint32_t kCredentialFileVersion = 1;
inline constexpr std::string_view kCredentialKeyDerivation = "sha256-app-key";
inline constexpr std::string_view kCredentialCipher = "aes-256-gcm";
inline constexpr std::size_t kCredentialSaltSize = 16;
inline constexpr std::size_t kCredentialNonceSize = 12;

// Names the file that replaces the built-in key material (administrators, tests).
inline constexpr const char* kCredentialKeysFileEnv = "VANDREL_CREDENTIAL_KEYS_FILE";

// The constants of one format. The key label and the application id are the
// secret part of the key material; the format tag only selects the descriptor.
struct CredentialFormatDescriptor {
    std::string format;
    std::string key_label;
    std::string application_id;
    ~CredentialFormatDescriptor() {
        crypto::wipe(key_label);
        crypto::wipe(application_id);
    }
};

struct CredentialFormats {
    CredentialFormatDescriptor current;
    std::vector<CredentialFormatDescriptor> legacy;  // exactly one entry
};

// The key material of the current and the legacy format: the built-in setting,
// or the file named by VANDREL_CREDENTIAL_KEYS_FILE. Each format's key label
// and application id must be ASCII texts of the format's lengths.
Result<CredentialFormats> credentials_formats();
// The same from the text of a key-material file (a JSON object keyed by format tag).
Result<CredentialFormats> credentials_formats_parse(std::string_view text);

struct KeyDerivationDescriptor {
    std::string name;
    std::string salt;
};

struct CipherDescriptor {
    std::string name;
    std::string nonce;
};

struct EncryptedCredentialFile {
    std::string format;
    std::uint32_t version = 0;
    KeyDerivationDescriptor keyDerivation;
    CipherDescriptor cipher;
    std::string ciphertext;
};

// The envelope's reader (strict: duplicated or missing keys, wrong kinds) and
// its written form (two-space pretty JSON, no final newline).
Result<EncryptedCredentialFile> credentials_envelope_parse(std::string_view bytes);
Result<std::string> credentials_envelope_serialize(const EncryptedCredentialFile& envelope);

// SHA-256 over key label, salt bytes and application id: the AES-256 key.
Result<crypto::SecretBytes> derive_credentials_key(std::string_view salt, std::string_view derivation_name,
                                                   const CredentialFormatDescriptor& format);
// Decodes one Base64 envelope field and checks its length.
Result<std::string> credentials_decode_field(std::string_view text, std::size_t expected_size,
                                             std::string_view field_name);

// Reads and decrypts the store; a missing file is a read error here.
Result<CredentialPayload> decrypt_credentials_file(const std::filesystem::path& path);
// Encrypts the payload in the current format with a new salt and nonce and
// replaces the file atomically (readable by the user only).
Status encrypt_credentials_file(const std::filesystem::path& path, const CredentialPayload& payload);

}  // namespace vv::support
