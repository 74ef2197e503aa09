#include "helper/access_token.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/text.h"
#include "helper/request.h"
#include "platform/fs.h"
#include "support/atomic_write.h"
#include "support/paths.h"

namespace vv::helper {

namespace {

bool usable_token(std::string_view t) {
    if (t.size() != 64) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

Result<std::filesystem::path> helper_access_token_path() {
    auto dir = support::app_data_dir();
    if (!dir) return fail(dir.error());
    return *dir / kAccessTokenFileName;
}

Result<std::string> helper_access_token_load_or_create(const std::filesystem::path& file) {
    if (auto text = platform::read_file(file)) {
        auto t = text::trimmed(*text);
        if (usable_token(t)) {
            (void)platform::restrict_to_user(file);
            return t;
        }
    }
    auto bytes = crypto::random_bytes(32);
    if (!bytes) return fail(bytes.error());
    std::string token = crypto::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (auto st = support::write_file_atomically(file, token, platform::FileAccess::UserOnly); !st)
        return fail(st.error().context(fmt::format("failed to write {}", platform::display(file))));
    return token;
}

bool helper_access_token_presented(std::string_view request_text, std::string_view token) {
    if (token.empty()) return false;
    auto value = helper_request_header_value(request_text, "authorization");
    if (!value) return false;
    std::string_view v = *value;
    if (v.size() < 7 || !text::iequals_ascii(v.substr(0, 7), "bearer ")) return false;
    return equal_in_constant_time(text::trim(v.substr(7)), token);
}

}  // namespace vv::helper
