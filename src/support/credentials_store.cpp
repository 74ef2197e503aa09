#include "support/credentials_store.h"

#include <array>

#include <fmt/format.h>

#include "common/json.h"
#include "common/json_reader.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/atomic_write.h"

namespace vv::support {

namespace fs = std::filesystem;

namespace {

// The build's key material (see the file for how it is replaced).
constexpr std::string_view kBuiltInKeyMaterial =
#include "support/credentials_key_material.inc"
    ;

struct FormatShape {
    std::string_view format;
    std::size_t key_label_size;
    std::size_t application_id_size;
};

// The current format first, then the legacy one.
constexpr std::array<FormatShape, 2> kFormatShapes{{
    {kCredentialFormatCurrent, 46, 58},
    {kCredentialFormatLegacy, 45, 59},
}};

constexpr std::array<json::Field, 2> kKeyMaterialFields{{{"keyLabel", true}, {"applicationId", true}}};
constexpr std::array<json::Field, 2> kKeyDerivationFields{{{"name", true}, {"salt", true}}};
constexpr std::array<json::Field, 2> kCipherFields{{{"name", true}, {"nonce", true}}};
constexpr std::array<json::Field, 5> kEnvelopeFields{{
    {"format", true},
    {"version", true},
    {"keyDerivation", true},
    {"cipher", true},
    {"ciphertext", true},
}};

Status check_ascii(std::string_view what, std::string_view format, std::string_view text, std::size_t size) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) return fail(fmt::format("the {} of format `{}` is not printable ASCII", what, format));
    if (text.size() != size)
        return fail(fmt::format("the {} of format `{}` must be {} bytes, not {}", what, format, size, text.size()));
    return {};
}

Status read_json(const Json& v, KeyDerivationDescriptor& out) {
    return json::read_record(v, "KeyDerivationDescriptor", kKeyDerivationFields,
                             [&](std::size_t i, const Json& x) -> Status {
                                 return i == 0 ? json::read_value(x, out.name) : json::read_value(x, out.salt);
                             });
}

Status read_json(const Json& v, CipherDescriptor& out) {
    return json::read_record(v, "CipherDescriptor", kCipherFields, [&](std::size_t i, const Json& x) -> Status {
        return i == 0 ? json::read_value(x, out.name) : json::read_value(x, out.nonce);
    });
}

std::string_view as_view(const crypto::UuidBytes& b, std::size_t n) {
    return {reinterpret_cast<const char*>(b.data()), n};
}

}  // namespace

Result<CredentialFormats> credentials_formats_parse(std::string_view text) {
    auto v = json::parse_keeping_duplicates(text);
    if (!v) return fail(v.error());
    if (!v->is_object()) return fail(json::invalid_type(*v, "a map"));
    CredentialFormats formats;
    for (std::size_t n = 0; n < kFormatShapes.size(); ++n) {
        const auto& shape = kFormatShapes[n];
        auto it = v->find(std::string(shape.format));
        if (it == v->end()) return fail(json::missing_field(shape.format));
        CredentialFormatDescriptor d;
        d.format = std::string(shape.format);
        auto st = json::read_record(*it, "CredentialKeyMaterial", kKeyMaterialFields,
                                    [&](std::size_t i, const Json& x) -> Status {
                                        return i == 0 ? json::read_value(x, d.key_label)
                                                      : json::read_value(x, d.application_id);
                                    });
        if (!st) return fail(st.error().context(fmt::format("format `{}`", shape.format)));
        if (auto c = check_ascii("key label", shape.format, d.key_label, shape.key_label_size); !c) return fail(c.error());
        if (auto c = check_ascii("application id", shape.format, d.application_id, shape.application_id_size); !c)
            return fail(c.error());
        if (n == 0)
            formats.current = d;
        else
            formats.legacy.push_back(d);
    }
    return formats;
}

Result<CredentialFormats> credentials_formats() {
    auto env = platform::env_read(kCredentialKeysFileEnv);
    if (!env.is_set() || env.value.empty()) {
        auto f = credentials_formats_parse(kBuiltInKeyMaterial);
        if (!f) return fail(f.error().context("凭据密钥配置无效"));
        return f;
    }
    fs::path path(env.value);
    auto text = platform::read_file(path);
    if (!text) return fail(text.error().context(fmt::format("读取凭据密钥配置失败：{}", platform::display(path))));
    crypto::SecretBytes secret(std::move(*text));
    auto f = credentials_formats_parse(secret.view());
    if (!f) return fail(f.error().context(fmt::format("凭据密钥配置无效：{}", platform::display(path))));
    return f;
}

Result<EncryptedCredentialFile> credentials_envelope_parse(std::string_view bytes) {
    auto v = json::parse_keeping_duplicates(bytes);
    if (!v) return fail(v.error());
    EncryptedCredentialFile e;
    auto st = json::read_record(*v, "EncryptedCredentialFile", kEnvelopeFields, [&](std::size_t i, const Json& x) -> Status {
        switch (i) {
            case 0: return json::read_value(x, e.format);
            case 1: return json::read_value(x, e.version);
            case 2: return read_json(x, e.keyDerivation);
            case 3: return read_json(x, e.cipher);
            default: return json::read_value(x, e.ciphertext);
        }
    });
    if (!st) return fail(st.error());
    return e;
}

Result<std::string> credentials_envelope_serialize(const EncryptedCredentialFile& e) {
    Json out = Json::object();
    out["format"] = e.format;
    out["version"] = e.version;
    out["keyDerivation"] = Json{{"name", e.keyDerivation.name}, {"salt", e.keyDerivation.salt}};
    out["cipher"] = Json{{"name", e.cipher.name}, {"nonce", e.cipher.nonce}};
    out["ciphertext"] = e.ciphertext;
    return json::to_pretty(out);
}

Result<crypto::SecretBytes> derive_credentials_key(std::string_view salt, std::string_view derivation_name,
                                                   const CredentialFormatDescriptor& format) {
    if (derivation_name != kCredentialKeyDerivation) return fail("不支持的凭据密钥派生方式");
    auto digest = crypto::sha256({format.key_label, salt, format.application_id});
    crypto::SecretBytes key(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
    crypto::wipe(digest.data(), digest.size());
    return key;
}

Result<std::string> credentials_decode_field(std::string_view text, std::size_t expected_size,
                                             std::string_view field_name) {
    auto bytes = crypto::base64_decode(text);
    if (!bytes) return fail(bytes.error().context(fmt::format("加密凭据文件 {} 编码无效", field_name)));
    if (bytes->size() != expected_size) return fail(fmt::format("加密凭据文件 {} 长度无效", field_name));
    return bytes;
}

Result<CredentialPayload> decrypt_credentials_file(const fs::path& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) return fail(bytes.error().context(fmt::format("读取加密凭据文件失败：{}", platform::display(path))));
    auto envelope = credentials_envelope_parse(*bytes);
    if (!envelope) return fail(envelope.error().context("加密凭据文件格式无效"));
    const auto& e = *envelope;
    if (e.version != kCredentialFileVersion) return fail("不支持的加密凭据文件格式或版本");
    if (e.cipher.name != kCredentialCipher) return fail("不支持的凭据加密算法");
    if (e.keyDerivation.name != kCredentialKeyDerivation) return fail("不支持的凭据密钥派生方式");

    // The tag selects the format before any key material is looked at.
    std::size_t shape = kFormatShapes.size();
    for (std::size_t i = 0; i < kFormatShapes.size(); ++i)
        if (e.format == kFormatShapes[i].format) {
            shape = i;
            break;
        }
    if (shape == kFormatShapes.size()) {
        std::string accepted;
        for (const auto& s : kFormatShapes) {
            if (!accepted.empty()) accepted += " / ";
            accepted += s.format;
        }
        return fail(fmt::format("不支持的加密凭据文件格式：{}（仅支持 {}）", e.format, accepted));
    }
    auto formats = credentials_formats();
    if (!formats) return fail(formats.error());
    const CredentialFormatDescriptor& descriptor = shape == 0 ? formats->current : formats->legacy.at(shape - 1);

    auto salt = credentials_decode_field(e.keyDerivation.salt, kCredentialSaltSize, "salt");
    if (!salt) return fail(salt.error());
    auto nonce = credentials_decode_field(e.cipher.nonce, kCredentialNonceSize, "nonce");
    if (!nonce) return fail(nonce.error());
    auto ciphertext = crypto::base64_decode(e.ciphertext);
    if (!ciphertext) return fail(ciphertext.error().context("加密凭据文件 ciphertext 编码无效"));

    auto key = derive_credentials_key(*salt, e.keyDerivation.name, descriptor);
    if (!key) return fail(key.error());
    auto cipher = crypto::AesGcm::create(key->view());
    if (!cipher) return fail(cipher.error().context("初始化凭据解密器失败"));
    auto plain = cipher->open(*nonce, descriptor.application_id, *ciphertext);
    if (!plain) return fail(plain.error().context("加密凭据文件已损坏或与当前版本不兼容"));
    auto payload = credentials_payload_parse(plain->view());
    if (!payload) return fail(payload.error().context("解密后的凭据内容无效"));
    return payload;
}

Status encrypt_credentials_file(const fs::path& path, const CredentialPayload& payload) {
    // Salt and nonce come from version-4 UUIDs, as the manager program makes them.
    auto salt_id = crypto::uuid_v4_bytes();
    if (!salt_id) return fail(salt_id.error().context("加密桌面凭据失败"));
    auto nonce_id = crypto::uuid_v4_bytes();
    if (!nonce_id) return fail(nonce_id.error().context("加密桌面凭据失败"));
    std::string_view salt = as_view(*salt_id, kCredentialSaltSize);
    std::string_view nonce = as_view(*nonce_id, kCredentialNonceSize);

    auto formats = credentials_formats();
    if (!formats) return fail(formats.error());
    const CredentialFormatDescriptor& descriptor = formats->current;
    auto key = derive_credentials_key(salt, kCredentialKeyDerivation, descriptor);
    if (!key) return fail(key.error());
    auto cipher = crypto::AesGcm::create(key->view());
    if (!cipher) return fail(cipher.error().context("初始化凭据加密器失败"));

    auto text = credentials_payload_serialize(payload);
    if (!text) return fail(text.error().context("加密桌面凭据失败"));
    crypto::SecretBytes plain(std::move(*text));
    auto sealed = cipher->seal(nonce, descriptor.application_id, plain.view());
    if (!sealed) return fail(sealed.error().context("加密桌面凭据失败"));

    EncryptedCredentialFile e;
    e.format = descriptor.format;
    e.version = kCredentialFileVersion;
    e.keyDerivation = {std::string(kCredentialKeyDerivation), crypto::base64_encode(salt)};
    e.cipher = {std::string(kCredentialCipher), crypto::base64_encode(nonce)};
    e.ciphertext = crypto::base64_encode(*sealed);
    auto envelope = credentials_envelope_serialize(e);
    if (!envelope) return fail(envelope.error().context("加密桌面凭据失败"));
    return write_file_atomically(path, *envelope, FileAccess::UserOnly);
}

}  // namespace vv::support
