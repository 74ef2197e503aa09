#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace vv::crypto {

namespace {

// The newest OpenSSL error text, for contexts; the queue is cleared.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decode_symbol(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string describe_byte(unsigned char c) {
    if (c >= 0x21 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
    return fmt::format("0x{:02x}", c);
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) { return sha256({bytes}); }

Sha256Digest sha256(std::initializer_list<std::string_view> pieces) {
    Sha256Digest out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // SHA-256 over memory cannot fail short of running out of memory; a failed
    // set-up would be a broken OpenSSL installation, which we treat as fatal.
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
    for (auto piece : pieces) {
        if (EVP_DigestUpdate(ctx, piece.data(), piece.size()) != 1) std::abort();
    }
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) std::abort();
    EVP_MD_CTX_free(ctx);
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    auto d = sha256(bytes);
    return to_hex(d);
}

void wipe(void* data, std::size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

Result<std::string> random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        return fail(Error(openssl_error_text()).context("failed to draw random bytes"));
    return out;
}

Result<UuidBytes> uuid_v4_bytes() {
    UuidBytes b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        return fail(Error(openssl_error_text()).context("failed to draw random bytes"));
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return b;
}

std::string uuid_text(const UuidBytes& b) {
    std::string hex = to_hex(b);
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

Result<std::string> uuid_v4() {
    auto b = uuid_v4_bytes();
    if (!b) return fail(b.error());
    return uuid_text(*b);
}

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (!bytes.empty()) {
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        out.resize(static_cast<std::size_t>(n));
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    // OpenSSL's decoders accept white space and leave padding checks to the
    // caller, so the canonical form is checked here, symbol by symbol.
    if (text.size() % 4 != 0) return fail(fmt::format("invalid Base64 length {}", text.size()));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t block = 0; block < text.size(); block += 4) {
        bool last = block + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int i = 0; i < 4; ++i) {
            auto c = static_cast<unsigned char>(text[block + i]);
            if (c == '=') {
                // Padding only at the end of the last block, and only in positions 2 and 3.
                if (!last || i < 2) return fail(fmt::format("invalid Base64 padding at offset {}", block + i));
                v[i] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return fail(fmt::format("invalid Base64 padding at offset {}", block + i - 1));
            v[i] = decode_symbol(c);
            if (v[i] < 0) return fail(fmt::format("invalid Base64 byte {} at offset {}", describe_byte(c), block + i));
        }
        std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                          (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<char>((n >> 16) & 0xff));
        if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(n & 0xff));
        // The bits of the last symbol that no output byte uses must be zero.
        if ((padding == 1 && (v[2] & 0x03) != 0) || (padding == 2 && (v[1] & 0x0f) != 0)) {
            std::size_t at = block + (padding == 1 ? 2 : 1);
            return fail(fmt::format("invalid last Base64 symbol {} at offset {}",
                                    describe_byte(static_cast<unsigned char>(text[at])), at));
        }
    }
    return out;
}

struct AesGcm::State {
    EVP_CIPHER_CTX* ctx = nullptr;
    unsigned char key[kAesGcmKeySize];
    ~State() {
        if (ctx) EVP_CIPHER_CTX_free(ctx);
        wipe(key, sizeof key);
    }
};

Result<AesGcm> AesGcm::create(std::string_view key) {
    if (key.size() != kAesGcmKeySize) return fail(fmt::format("AES-256-GCM needs a 32-byte key, got {}", key.size()));
    AesGcm g;
    g.state_ = new State();
    std::copy(key.begin(), key.end(), g.state_->key);
    g.state_->ctx = EVP_CIPHER_CTX_new();
    if (!g.state_->ctx) return fail(Error(openssl_error_text()).context("failed to create a cipher context"));
    // Load the cipher once to prove it is available; seal and open re-initialise with the key.
    if (EVP_CipherInit_ex(g.state_->ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, 1) != 1 ||
        EVP_CIPHER_CTX_ctrl(g.state_->ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAesGcmNonceSize), nullptr) != 1)
        return fail(Error(openssl_error_text()).context("failed to initialise AES-256-GCM"));
    return g;
}

AesGcm::AesGcm(AesGcm&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

AesGcm& AesGcm::operator=(AesGcm&& other) noexcept {
    if (this != &other) {
        delete state_;
        state_ = other.state_;
        other.state_ = nullptr;
    }
    return *this;
}

AesGcm::~AesGcm() { delete state_; }

Result<std::string> AesGcm::seal(std::string_view nonce, std::string_view aad, std::string_view plaintext) {
    if (!state_) return fail("the cipher is not set up");
    if (nonce.size() != kAesGcmNonceSize) return fail(fmt::format("AES-GCM nonce must be 12 bytes, got {}", nonce.size()));
    EVP_CIPHER_CTX* ctx = state_->ctx;
    auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, 1) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAesGcmNonceSize), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx, nullptr, nullptr, state_->key, u(nonce), 1) != 1)
        return fail(Error(openssl_error_text()).context("failed to start AES-256-GCM encryption"));
    int len = 0;
    if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1)
        return fail(Error(openssl_error_text()).context("failed to add associated data"));
    std::string out(plaintext.size() + kAesGcmTagSize, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx, o, &len, u(plaintext), static_cast<int>(plaintext.size())) != 1)
            return fail(Error(openssl_error_text()).context("AES-256-GCM encryption failed"));
        written = len;
    }
    if (EVP_EncryptFinal_ex(ctx, o + written, &len) != 1)
        return fail(Error(openssl_error_text()).context("AES-256-GCM encryption failed"));
    written += len;
    if (static_cast<std::size_t>(written) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize), o + written) != 1)
        return fail(Error(openssl_error_text()).context("failed to read the AES-256-GCM tag"));
    return out;
}

Result<SecretBytes> AesGcm::open(std::string_view nonce, std::string_view aad, std::string_view data) {
    if (!state_) return fail("the cipher is not set up");
    if (nonce.size() != kAesGcmNonceSize) return fail(fmt::format("AES-GCM nonce must be 12 bytes, got {}", nonce.size()));
    if (data.size() < kAesGcmTagSize) return fail("AES-256-GCM message is shorter than its tag");
    EVP_CIPHER_CTX* ctx = state_->ctx;
    auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    std::string_view body = data.substr(0, data.size() - kAesGcmTagSize);
    std::string tag(data.substr(body.size()));
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAesGcmNonceSize), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx, nullptr, nullptr, state_->key, u(nonce), 0) != 1)
        return fail(Error(openssl_error_text()).context("failed to start AES-256-GCM decryption"));
    int len = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1)
        return fail(Error(openssl_error_text()).context("failed to add associated data"));
    SecretBytes out(std::string(body.size(), '\0'));
    auto* o = reinterpret_cast<unsigned char*>(out.str().data());
    int written = 0;
    if (!body.empty()) {
        if (EVP_DecryptUpdate(ctx, o, &len, u(body), static_cast<int>(body.size())) != 1)
            return fail(Error(openssl_error_text()).context("AES-256-GCM decryption failed"));
        written = len;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), tag.data()) != 1)
        return fail(Error(openssl_error_text()).context("failed to set the AES-256-GCM tag"));
    if (EVP_DecryptFinal_ex(ctx, o + written, &len) != 1) {
        ERR_clear_error();
        return fail("AES-256-GCM authentication failed");
    }
    return out;
}

}  // namespace vv::crypto
