#pragma once
// Cryptographic building blocks over OpenSSL: SHA-256, AES-256-GCM, random
// bytes from the system's cryptographic generator, UUID version 4 and strict
// (canonical) Base64.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vv::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using UuidBytes = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

Sha256Digest sha256(std::string_view bytes);
// SHA-256 over several pieces in order, as if they were one text.
Sha256Digest sha256(std::initializer_list<std::string_view> pieces);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);

// Overwrites memory so that a secret does not outlive its use (not optimised away).
void wipe(void* data, std::size_t size);
inline void wipe(std::string& s) { wipe(s.data(), s.size()); }

// A byte buffer for secrets (keys, plaintexts) that is wiped when it goes away.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
    ~SecretBytes() { wipe(bytes_); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // Moving copies and wipes the source: a moved-from short string would keep
    // its bytes in its inline buffer.
    SecretBytes(SecretBytes&& other) : bytes_(other.bytes_) { other.clear(); }
    SecretBytes& operator=(SecretBytes&& other) {
        if (this != &other) {
            clear();
            bytes_ = other.bytes_;
            other.clear();
        }
        return *this;
    }
    std::string& str() { return bytes_; }
    const std::string& str() const { return bytes_; }
    std::string_view view() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    void clear() {
        wipe(bytes_);
        bytes_.clear();
    }

private:
    std::string bytes_;
};

// Random bytes from OpenSSL's generator, which the operating system seeds.
Result<std::string> random_bytes(std::size_t count);

// A fresh random UUID version 4 (RFC 9562): 122 random bits, version nibble 4
// at byte 6, variant bits 10 at byte 8; bytes in standard (big-endian) order.
Result<UuidBytes> uuid_v4_bytes();
// The 36-character hyphenated lower-case form.
std::string uuid_text(const UuidBytes& bytes);
Result<std::string> uuid_v4();

// Standard alphabet (RFC 4648, "+" and "/"), always padded with "=".
std::string base64_encode(std::string_view bytes);
// Accepts only canonical text: correct padding, no white space or line breaks,
// zero bits left over in the last character. The error says what is wrong.
Result<std::string> base64_decode(std::string_view text);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the output.
// Setting the cipher up (create) and using it (seal, open) fail separately, so
// callers can tell a bad key from a bad message.
class AesGcm {
public:
    // Fails when the key is not 32 bytes or the cipher cannot be initialised.
    static Result<AesGcm> create(std::string_view key);
    AesGcm(AesGcm&& other) noexcept;
    AesGcm& operator=(AesGcm&& other) noexcept;
    AesGcm(const AesGcm&) = delete;
    AesGcm& operator=(const AesGcm&) = delete;
    ~AesGcm();

    // Encrypted bytes followed by the tag.
    Result<std::string> seal(std::string_view nonce, std::string_view aad, std::string_view plaintext);
    // Takes the last 16 bytes as the tag; fails when the tag does not authenticate.
    // The plaintext comes back in a buffer that wipes itself.
    Result<SecretBytes> open(std::string_view nonce, std::string_view aad, std::string_view ciphertext_and_tag);

private:
    AesGcm() = default;
    struct State;
    State* state_ = nullptr;
};

}  // namespace vv::crypto
