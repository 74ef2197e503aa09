#include "relay/home_files.h"

#include <cerrno>
#include <map>
#include <memory>

#include "common/text.h"
#include "platform/fs.h"

namespace vv::relay {

Result<std::optional<std::string>> read_optional_file(const fs::path& path) {
    auto bytes = platform::read_file(path);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (bytes.error().first_os_code() == ENOENT) return std::optional<std::string>();
    return std::unexpected(std::move(bytes.error()));
}

Result<std::optional<std::string>> read_optional_utf8(const fs::path& path) {
    auto bytes = read_optional_file(path);
    if (!bytes) return bytes;
    if (*bytes && !text::is_valid_utf8(**bytes))
        return fail(Error("stream did not contain valid UTF-8")
                        .context("failed to read " + platform::display(path)));
    return bytes;
}

std::unique_lock<std::recursive_mutex> lock_codex_home(const fs::path& codex_home) {
    static std::mutex table_mutex;
    static std::map<std::string, std::unique_ptr<std::recursive_mutex>> table;
    std::error_code ec;
    fs::path key = fs::absolute(codex_home, ec);
    if (ec) key = codex_home;
    key = key.lexically_normal();
    std::string k = key.string();
    while (k.size() > 1 && k.back() == '/') k.pop_back();
    std::recursive_mutex* m;
    {
        std::lock_guard lock(table_mutex);
        auto& slot = table[k];
        if (!slot) slot = std::make_unique<std::recursive_mutex>();
        m = slot.get();
    }
    return std::unique_lock<std::recursive_mutex>(*m);
}

}  // namespace vv::relay
