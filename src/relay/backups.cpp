#include "relay/backups.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "relay/auth_stash.h"
#include "relay/home_files.h"
#include "relay/relay_config.h"

namespace vv::relay {

namespace fs = std::filesystem;

namespace {

constexpr unsigned __int128 kStampLimit = ~static_cast<unsigned __int128>(0);

// Digits only, below 2^128.
std::optional<unsigned __int128> parse_u128(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    unsigned __int128 n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        if (n > (kStampLimit - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::string_view strip_quotes(std::string_view v) {
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return v;
}

// Owner-only access: the copies hold keys and login tokens.
void restrict_to_user(const fs::path& p) {
    std::error_code ec;
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// Creates a backup folder of its own for this moment.
Result<fs::path> create_backup_folder(const fs::path& backups) {
    // The folder named, and the system's cause kept: the launch status shows both.
    auto refused = [](Error cause, const fs::path& dir) {
        return std::unexpected(std::move(cause).context(fmt::format("无法创建 Codex 配置备份目录 {}", platform::display(dir))));
    };
    if (auto st = platform::create_directories(backups, platform::FileAccess::UserOnly); !st)
        return refused(std::move(st.error()), backups);
    // A folder made by an earlier version may still be open to others.
    (void)platform::restrict_to_user(backups);
    const std::uint64_t ms = timefmt::now_unix_ms();
    for (unsigned n = 0;; ++n) {
        const std::string name =
            n == 0 ? fmt::format("{}{}", kBackupPrefix, ms) : fmt::format("{}{}-{}", kBackupPrefix, ms, n);
        const fs::path dir = backups / name;
        auto st = platform::create_directory_exclusive(dir);
        if (st) {
            restrict_to_user(dir);
            return dir;
        }
        if (st.error().first_os_code() != EEXIST || n >= 1000) return refused(std::move(st.error()), dir);
    }
}

}  // namespace

std::optional<BackupStamp> relay_config_backup_stamp(std::string_view name) {
    if (!name.starts_with(kBackupPrefix)) return std::nullopt;
    std::string_view rest = name.substr(kBackupPrefix.size());
    BackupStamp stamp;
    auto dash = rest.find('-');
    auto ms = parse_u128(rest.substr(0, dash));
    if (!ms) return std::nullopt;
    stamp.ms = *ms;
    if (dash != std::string_view::npos) {
        auto counter = parse_u128(rest.substr(dash + 1));
        if (!counter) return std::nullopt;
        stamp.counter = *counter;
    }
    return stamp;
}

std::string relay_config_mask_api_key(std::string_view key) {
    std::string_view k = text::trim(key);
    std::vector<std::string_view> chars;
    for (std::size_t i = 0; i < k.size();) {
        std::size_t start = i;
        (void)text::decode_utf8(k, i);
        chars.push_back(k.substr(start, i - start));
    }
    std::string out;
    if (chars.size() <= 10) {
        for (std::size_t i = 0; i < chars.size(); ++i) out += "•";
        return out;
    }
    for (std::size_t i = 0; i < 6; ++i) out += chars[i];
    out += "••••";
    for (std::size_t i = chars.size() - 4; i < chars.size(); ++i) out += chars[i];
    return out;
}

BackupFingerprint relay_config_backup_fingerprint(const std::optional<std::string>& config_text,
                                                  const std::optional<std::string>& auth_text) {
    BackupFingerprint fp;
    if (config_text) {
        std::optional<std::string> id, name, base_url;
        bool in_provider = false;
        constexpr std::string_view kHeader = "[model_providers.";
        for (std::string_view raw : text::split_lines(*config_text)) {
            std::string_view line = text::trim(raw);
            if (line.starts_with('[')) {
                in_provider = line.size() >= kHeader.size() && line.starts_with(kHeader);
                if (in_provider) {
                    std::string_view rest = line;
                    while (rest.starts_with(kHeader)) rest.remove_prefix(kHeader.size());
                    while (rest.ends_with(']')) rest.remove_suffix(1);
                    id = text::trimmed(rest);
                }
                continue;
            }
            if (!in_provider) continue;
            auto eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            std::string_view key = text::trim(line.substr(0, eq));
            if (key.empty() || key.starts_with('#')) continue;
            std::string value = text::trimmed(strip_quotes(text::trim(line.substr(eq + 1))));
            if (key == "base_url" && !base_url) base_url = value;
            else if (key == "name" && !name) name = value;
        }
        fp[0] = name ? name : id;
        fp[1] = base_url;
    }
    if (auth_text) {
        auto doc = json::parse(*auth_text);
        if (doc) {
            const Json empty = Json::object();
            const Json& obj = doc->is_object() ? *doc : empty;
            if (auto it = obj.find("OPENAI_API_KEY"); it != obj.end() && it->is_string()) {
                std::string_view k = text::trim(it->get_ref<const std::string&>());
                if (!k.empty()) fp[3] = relay_config_mask_api_key(k);
            }
            if (fp[0]) {
                if (auto it = obj.find("account_label"); it != obj.end() && it->is_string()) {
                    std::string_view l = text::trim(it->get_ref<const std::string&>());
                    if (!l.empty()) fp[2] = std::string(l);
                }
            } else if (auto it = obj.find("tokens"); it != obj.end() && relay_config_has_login_token(*it)) {
                fp[2] = relay_config_token_account_label(*it);
            }
        }
    }
    return fp;
}

Result<std::optional<std::string>> relay_config_backup_live_files(const fs::path& codex_home,
                                                                  const std::optional<std::string>& previous_config,
                                                                  const std::optional<std::string>& previous_auth) {
    if (!previous_config && !previous_auth) return std::optional<std::string>();
    auto dir = create_backup_folder(codex_home / "backups");
    if (!dir) return std::unexpected(std::move(dir.error()));
    const std::pair<const char*, const std::optional<std::string>*> files[] = {{"config.toml", &previous_config},
                                                                              {"auth.json", &previous_auth}};
    for (const auto& [name, content] : files) {
        if (!*content) continue;
        const fs::path copy = *dir / name;
        if (auto st = platform::write_new_file_durable(copy, **content, platform::FileAccess::UserOnly); !st) {
            // No half copy stays behind to pass for a backup (a full disk
            // leaves an empty or cut file): the whole folder goes.
            (void)platform::remove_tree(*dir);
            const std::string cause = st.error().message();
            return fail(std::move(st.error()).context(
                fmt::format("无法写入 Codex 配置备份 {}：{}", platform::display(copy), cause)));
        }
    }
    relay_config_prune_backups(codex_home);
    return std::optional<std::string>(text::lossy_utf8(dir->string()));
}

void relay_config_prune_backups(const fs::path& codex_home) {
    auto entries = platform::list_directory(codex_home / "backups");
    if (!entries) return;
    struct Folder {
        BackupStamp stamp;
        fs::path path;
    };
    std::vector<Folder> folders;
    for (const auto& e : *entries) {
        if (e.kind != platform::EntryKind::Directory || !text::is_valid_utf8(e.name)) continue;
        if (auto stamp = relay_config_backup_stamp(e.name)) folders.push_back({*stamp, e.path});
    }
    std::stable_sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) { return a.stamp > b.stamp; });
    std::size_t kept = 0;
    std::map<std::string, std::size_t> per_setup;
    for (const Folder& f : folders) {
        auto read = [&](const char* name) -> std::optional<std::string> {
            auto t = read_optional_utf8(f.path / name);
            if (!t) return std::nullopt;
            return *t;
        };
        const BackupFingerprint fp = relay_config_backup_fingerprint(read("config.toml"), read("auth.json"));
        const std::string key = fmt::format("{}|{}|{}|{}", fp[0].value_or(""), fp[1].value_or(""), fp[2].value_or(""),
                                            fp[3].value_or(""));
        std::size_t& count = per_setup[key];
        if (kept >= kBackupsKept || count >= kBackupsPerSetup) {
            (void)platform::remove_tree(f.path);
            continue;
        }
        ++count;
        ++kept;
    }
}

}  // namespace vv::relay
