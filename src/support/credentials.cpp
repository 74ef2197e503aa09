#include "support/credentials.h"
#include "support/locks.h"

#include <mutex>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/text.h"
#include "common/time.h"
#include "http/url.h"
#include "platform/fs.h"

namespace vv::support {

namespace fs = std::filesystem;

namespace {

std::mutex g_stash_mutex;

// Whether the store exists: any failure to ask for its metadata counts as absent.
bool store_present(const fs::path& store) { return platform::file_size(store).has_value(); }

// The payload of a store that exists, or none when it does not.
Result<std::optional<CredentialPayload>> load_if_present(const fs::path& store) {
    if (!store_present(store)) return std::optional<CredentialPayload>();
    auto p = decrypt_credentials_file(store);
    if (!p) return fail(p.error());
    return std::optional<CredentialPayload>(std::move(*p));
}

// Overwrites every text of a payload with zeros: the decrypted store lives
// only for the call that needed it.
void wipe_payload(CredentialPayload& p) {
    for (auto& [k, v] : p.sessions) crypto::wipe(v);
    for (auto& [k, v] : p.apiKeys) crypto::wipe(v);
    for (auto& [k, e] : p.customApiKeys) {
        crypto::wipe(e.apiKey);
        crypto::wipe(e.masked);
    }
    for (auto& [k, e] : p.officialAuths) crypto::wipe(e.authContents);
}

// The decrypted store for one lookup, wiped when the lookup is done. A key
// derivation is one SHA-256 and the store a few kilobytes: decrypting per
// lookup costs microseconds, and no key outlives the call that used it.
class Decrypted {
public:
    static Result<Decrypted> load(const fs::path& store) {
        auto p = load_if_present(store);
        if (!p) return std::unexpected(std::move(p.error()));
        return Decrypted(std::move(*p));
    }
    Decrypted(Decrypted&& other) noexcept : payload_(std::move(other.payload_)) { other.payload_.reset(); }
    Decrypted(const Decrypted&) = delete;
    Decrypted& operator=(const Decrypted&) = delete;
    Decrypted& operator=(Decrypted&&) = delete;
    ~Decrypted() {
        if (payload_) wipe_payload(*payload_);
    }
    const std::optional<CredentialPayload>& operator*() const { return payload_; }

private:
    explicit Decrypted(std::optional<CredentialPayload> p) : payload_(std::move(p)) {}
    std::optional<CredentialPayload> payload_;
};

}  // namespace

std::string credentials_desktop_session_key() {
    // The origin is scheme and host only: no port, path or trailing slash.
    auto url = http::Url::parse(kDefaultServiceBaseUrl);
    if (!url) return fmt::format("vandrel:{}", kDefaultServiceBaseUrl);
    return fmt::format("vandrel:https://{}", url->host());
}

Result<std::optional<std::string>> credentials_session_token(const fs::path& store, std::string_view key) {
    auto kept = Decrypted::load(store);
    if (!kept) return fail(kept.error());
    const std::optional<CredentialPayload>& p = **kept;
    if (!p) return std::optional<std::string>();
    auto it = p->sessions.find(std::string(key));
    if (it == p->sessions.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

Result<std::optional<std::string>> credentials_profile_api_key(const fs::path& store, std::string_view profile_id) {
    auto kept = Decrypted::load(store);
    if (!kept) return fail(kept.error());
    const std::optional<CredentialPayload>& p = **kept;
    if (!p) return std::optional<std::string>();
    auto it = p->apiKeys.find(std::string(profile_id));
    if (it == p->apiKeys.end()) return std::optional<std::string>();
    auto key = text::trim(it->second);
    if (key.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(key));
}

Result<std::optional<std::string>> credentials_custom_api_key(const fs::path& store, std::string_view custom_key_id) {
    auto kept = Decrypted::load(store);
    if (!kept) return fail(kept.error());
    const std::optional<CredentialPayload>& p = **kept;
    if (!p) return std::optional<std::string>();
    auto it = p->customApiKeys.find(text::trimmed(custom_key_id));
    if (it == p->customApiKeys.end() || text::is_blank(it->second.apiKey)) return std::optional<std::string>();
    return std::optional<std::string>(it->second.apiKey);
}

Status credentials_stash_official_auth(const fs::path& store, std::string_view account_key,
                                       std::optional<std::string_view> label, std::string_view auth_contents) {
    std::string account = text::trimmed(account_key);
    if (account.empty()) return fail("暂存官网登录态需要有效的账号标识");
    if (text::is_blank(auth_contents)) return fail("暂存官网登录态需要非空的 auth.json 内容");

    std::lock_guard lock(g_stash_mutex);
    // The manager program rewrites the store too (sessions, keys): its change
    // between this read and write would be lost without the shared lock.
    auto on_file = lock_for_rewrite(store);
    if (!on_file) return fail(on_file.error());
    auto loaded = load_if_present(store);
    if (!loaded) return fail(loaded.error());
    CredentialPayload payload = loaded->value_or(CredentialPayload{});

    OfficialAuthEntry entry;
    if (label) {
        std::string l = text::trimmed(*label);
        if (!l.empty()) entry.label = std::move(l);
    }
    entry.authContents = std::string(auth_contents);
    entry.updatedAtMs = timefmt::now_unix_ms();
    payload.officialAuths.insert_or_assign(account, std::move(entry));
    payload.removedOfficialAuths.erase(account);
    auto written = encrypt_credentials_file(store, payload);
    wipe_payload(payload);
    return written;
}

}  // namespace vv::support
