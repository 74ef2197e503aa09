#include "relay/codex_writer.h"

#include <map>

#include <algorithm>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "platform/fs.h"
#include "relay/auth_stash.h"
#include "relay/backups.h"
#include "relay/home_files.h"
#include "relay/neighbours.h"
#include "relay/provider_tables.h"
#include "relay/relay_config.h"
#include "settings/codex_home_dir.h"
#include "support/atomic_write.h"
#include "support/codex_home.h"
#include "support/event_log.h"
#include "support/paths.h"
#include "toml/config_text.h"

namespace vv::relay {

namespace fs = std::filesystem;
using Kind = vv::toml::Kind;
using TomlPath = vv::toml::Path;
using TomlValue = vv::toml::Value;

namespace {

const std::string kMp(kModelProvidersKey);

constexpr std::string_view kBuiltinIds[] = {"openai", "ollama", "lmstudio", "amazon-bedrock", "amazon-bedrock-runtime"};
constexpr std::string_view kReservedIds[] = {"openai", "ollama", "lmstudio"};
constexpr std::string_view kNotCarried[] = {"model",  "model_provider", "base_url", "mcp_servers",
                                            "skills", "plugins",        kChatBaseUrlKey};

template <std::size_t N>
bool one_of(std::string_view v, const std::string_view (&list)[N]) {
    for (auto e : list)
        if (e == v) return true;
    return false;
}

bool catalog_path(std::string_view v) { return v.size() >= 15 && v.starts_with("model-catalogs/"); }

Status check_model_provider(const TomlValue::Table* providers, const TomlValue& table) {
    const TomlValue* node = table.find("model_provider");
    if (!node) return {};
    const auto* s = node->as_string();
    if (!s || text::is_blank(*s)) return fail("model_provider 必须是非空字符串");
    const std::string& id = *s;
    if (one_of(id, kBuiltinIds)) return {};
    if (providers) {
        for (const auto& [k, entry] : *providers)
            if (k == id && entry.as_table()) return {};
    }
    return fail(fmt::format("model_provider 引用的供应商表不存在或类型错误：{}", id));
}

// "\t\n\f\r " only.
bool ascii_blank(std::string_view s) {
    for (char c : s)
        if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return false;
    return true;
}

}  // namespace

Status relay_config_put_dormant_provider_table(vv::toml::Document& doc, std::string_view id, bool keep_header) {
    const TomlPath path{kMp, std::string(id)};
    if (keep_header && doc.kind(path) == Kind::Table) {
        for (const std::string& key : doc.keys(path)) {
            TomlPath p = path;
            p.push_back(key);
            doc.remove(p);
        }
    } else {
        doc.remove(path);
    }
    if (auto st = relay_config_provider_table(doc, id); !st) return st;
    const std::pair<const char*, TomlValue> keys[] = {
        {"name", TomlValue::string(std::string(id))},
        {"wire_api", TomlValue::string("responses")},
        {"base_url", TomlValue::string(relay_helper_url(kDefaultHelperPort))},
        {"requires_openai_auth", TomlValue::boolean(false)},
        {"experimental_bearer_token", TomlValue::string(std::string(kDormantBearer))},
    };
    for (const auto& [k, v] : keys) {
        TomlPath p = path;
        p.push_back(k);
        if (auto st = doc.set(p, v); !st) return st;
    }
    return {};
}

namespace {

// The user's entry replaces the rendered one whole, with the comments written
// with it (a value copied onto an existing line would keep the line's own).
Status copy_entry(vv::toml::Document& target, const vv::toml::Document& existing, const TomlPath& path) {
    target.remove(path);
    return target.copy_from(existing, path, path);
}

}  // namespace

Status relay_config_carry_over_key(vv::toml::Document& target, const std::string& key,
                                   const vv::toml::Document& existing) {
    if (toml_is_standard_table(target.kind({key})) && toml_is_standard_table(existing.kind({key}))) {
        for (const std::string& k : existing.keys({key}))
            if (auto st = copy_entry(target, existing, {key, k}); !st) return st;
        return {};
    }
    return copy_entry(target, existing, {key});
}

Status relay_config_carry_over(vv::toml::Document& rendered, const vv::toml::Document& existing) {
    const std::string provider = relay_config_provider_id(rendered);
    bool vendor_catalog = false;
    if (auto c = rendered.get_string({"model_catalog_json"}); c && catalog_path(*c))
        vendor_catalog = provider == "vandrel" || rendered.get_string({kMp, provider, "name"}) == "Vandrel API";
    for (const std::string& key : existing.keys({})) {
        if (one_of(key, kNotCarried)) continue;
        if (key == "model_context_window" && vendor_catalog) continue;
        if (key == "model_catalog_json") {
            auto v = existing.get_string({key});
            if (rendered.contains({key}) || !v || catalog_path(text::trim(*v))) continue;
        }
        if (key == kMp) {
            if (!toml_is_table_like(existing.kind({kMp}))) continue;
            if (!rendered.contains({kMp}))
                if (auto made = rendered.ensure_table({kMp}); !made) return std::unexpected(std::move(made.error()));
            if (!toml_is_standard_table(rendered.kind({kMp}))) continue;
            for (const std::string& id : existing.keys({kMp})) {
                if (id == provider) continue;
                if (id == "Tarnwick" || id == "VerorirOveruz") {
                    if (auto st = relay_config_put_dormant_provider_table(rendered, id, false); !st) return st;
                    continue;
                }
                if (auto st = copy_entry(rendered, existing, {kMp, id}); !st) return st;
            }
            continue;
        }
        if (auto st = relay_config_carry_over_key(rendered, key, existing); !st) return st;
    }
    return {};
}

Status relay_config_validate_config(std::string_view text, const fs::path& config_path) {
    std::string_view rest = toml::strip_boms(text);
    if (text::is_blank(rest)) return {};
    // Read as Codex reads it (TOML 1.0), with our editor.
    auto parsed = vv::toml::Document::parse(rest);
    if (!parsed)
        return fail(std::move(parsed.error()).context(fmt::format("{} 不是有效 TOML", platform::display(config_path))));
    const TomlValue root = *parsed->get({});
    const TomlValue* mp = root.find(kMp);
    if (mp && !mp->as_table()) return fail("model_providers 必须是 TOML table");
    const TomlValue::Table* providers = mp ? mp->as_table() : nullptr;
    if (auto st = check_model_provider(providers, root); !st) return st;
    if (const TomlValue* profiles = root.find("profiles"); profiles && profiles->as_table()) {
        std::vector<const std::pair<std::string, TomlValue>*> named;
        for (const auto& e : *profiles->as_table())
            if (e.second.as_table()) named.push_back(&e);
        std::sort(named.begin(), named.end(), [](auto* a, auto* b) { return a->first < b->first; });
        for (const auto* e : named)
            if (auto st = check_model_provider(providers, e->second); !st) return st;
    }
    if (providers)
        for (auto id : kReservedIds)
            if (std::any_of(providers->begin(), providers->end(), [&](const auto& e) { return e.first == id; }))
                return fail(fmt::format("model_providers 不能覆盖内置供应商：{}", id));
    return {};
}

namespace {

// The live file's own layout kept around what the apply rendered: the
// comments that stand before its first key, and the trailing comment of each
// top-level line the apply wrote anew (the user's note on `model`, say).
std::string keep_live_layout(std::string_view live_text, std::string_view working) {
    // A byte-order mark would hide the first line's comment or key.
    const std::string_view live = toml::strip_boms(live_text);
    std::map<std::string, std::string_view, std::less<>> comments;
    for (const toml::ConfigLine& line : toml::scan_lines(live)) {
        if (line.header) break;
        if (!line.structural || line.name.empty()) continue;
        if (auto c = toml::line_trailing_comment(line.text); !c.empty()) comments.emplace(line.name, c);
    }
    // A head comment that came along with a carried-over key (the comment
    // right above it) is already there.
    std::string out(toml::with_line_ends(toml::leading_comment_block(live), "\n"));
    if (!out.empty() && working.find(out) != std::string_view::npos) out.clear();
    const std::vector<toml::ConfigLine> lines = toml::scan_lines(working);
    bool top = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const toml::ConfigLine& line = lines[i];
        top = top && !line.header;
        out.append(line.text);
        // Only a line whose value ends on it takes a comment after it.
        const bool whole = i + 1 == lines.size() || lines[i + 1].structural;
        auto c = comments.find(line.name);
        if (top && whole && line.structural && c != comments.end() && toml::line_trailing_comment(line.text).empty()) {
            while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
            out.append(c->second);
        }
        out += '\n';
    }
    return out;
}

// The rendered text merged with the live file: the user's keys carried over,
// the live layout kept.
Result<std::string> merged_with_live(std::string_view config_text, std::string_view live) {
    auto rendered = relay_config_parse_document(config_text);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    auto existing = relay_config_parse_document(live);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (auto st = relay_config_carry_over(*rendered, *existing); !st) return std::unexpected(std::move(st.error()));
    return keep_live_layout(live, relay_config_document_text(*rendered));
}

}  // namespace

Result<RenderedCodexFiles> relay_config_render_files(const fs::path& codex_home, std::string_view config_text,
                                                     const std::optional<std::string>& auth_text,
                                                     const ComputerUseServices* computer_use, bool merge) {
    if (auto st = support::codex_home_create(codex_home); !st) return std::unexpected(std::move(st.error()));
    const fs::path config_path = codex_home / "config.toml";
    const fs::path auth_path = codex_home / "auth.json";

    std::string working;
    auto live = read_optional_utf8(config_path);
    if (!live) return std::unexpected(std::move(live.error()));
    const bool live_blank = !*live || text::is_blank(**live);
    // Every apply writes the file in its own line ends (CRLF stays CRLF).
    const std::string_view line_end = live_blank ? std::string_view("\n") : toml::line_end_of(**live);
    if (merge) {
        if (live_blank) {
            working = relay_config_ensure_trailing_newline(config_text);
        } else {
            auto merged = merged_with_live(config_text, **live);
            if (!merged) return std::unexpected(std::move(merged.error()));
            working = std::move(*merged);
        }
    } else {
        working = computer_use ? std::string(config_text) : std::string(toml::strip_boms(config_text));
    }

    if (computer_use) {
        auto runtime = computer_use->computer_use_runtime_locate(codex_home);
        auto plugin = computer_use->computer_use_bundled_marketplace_write(codex_home);
        if (!plugin) return std::unexpected(std::move(plugin.error()));
        auto applied = computer_use->computer_use_config_apply(working, runtime, *plugin);
        if (!applied) return std::unexpected(std::move(applied.error()));
        working = std::move(*applied);
    }

    auto normalized = relay_config_normalize_provider_tables(working);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    working = std::move(*normalized);

    auto doc = relay_config_parse_document(working);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (toml_is_table_like(doc->kind({"features"})) && doc->contains({"features", "guardianv2"})) {
        doc->remove({"features", "guardianv2"});
        working = relay_config_document_text(*doc);
    }

    if (auto st = relay_config_validate_config(working, config_path); !st) return std::unexpected(std::move(st.error()));

    if (auth_text && !ascii_blank(*auth_text)) {
        auto parsed = json::parse(*auth_text);
        if (!parsed)
            return fail(parsed.error().context(fmt::format("{} 不是有效 JSON", platform::display(auth_path))));
    }

    RenderedCodexFiles out;
    out.config_text = toml::with_line_ends(working, line_end);
    out.auth_text = auth_text;
    auto prev_config = read_optional_file(config_path);
    if (!prev_config) return std::unexpected(std::move(prev_config.error()));
    auto prev_auth = read_optional_file(auth_path);
    if (!prev_auth) return std::unexpected(std::move(prev_auth.error()));
    out.previous_config = std::move(*prev_config);
    out.previous_auth = std::move(*prev_auth);
    return out;
}

namespace {

// The login in the live auth.json goes to the credential store before a
// relay's auth.json replaces it; only for the Codex home in use.
void stash_replaced_login(const fs::path& codex_home, const RenderedCodexFiles& files) {
    if (!files.auth_text || !files.previous_auth || *files.auth_text == *files.previous_auth) return;
    auto resolved = settings::codex_home_dir();
    if (!resolved || !support::paths_equal_by_components(codex_home, *resolved)) return;
    if (!text::is_valid_utf8(*files.previous_auth) || !relay_config_is_chatgpt_auth(*files.previous_auth)) return;
    auto store = support::credentials_file_path();
    Result<std::optional<std::string>> stashed =
        store ? relay_config_stash_official_auth(*store, *files.previous_auth)
              : Result<std::optional<std::string>>(std::unexpected(store.error()));
    if (!stashed) {
        (void)support::log_event("relay_config.stash_official_auth_failed",
                                 Json{{"error", stashed.error().message()}});
    } else if (*stashed) {
        // The account key holds the account's e-mail address: the log gets a
        // digest that still tells accounts apart.
        (void)support::log_event("relay_config.stash_official_auth",
                                 Json{{"accountKeyHash", crypto::sha256_hex(**stashed).substr(0, 16)}});
    }
}

void restore_or_remove(const fs::path& path, const std::optional<std::string>& previous) {
    if (previous) (void)support::write_file_atomically(path, *previous, platform::FileAccess::UserOnly);
    else (void)platform::remove_file(path);
}

}  // namespace

Result<std::optional<std::string>> relay_config_write_codex_files(const fs::path& codex_home, std::string_view config_text,
                                                                  const std::optional<std::string>& auth_text,
                                                                  const ComputerUseServices* computer_use, bool merge) {
    auto lock = lock_codex_home(codex_home);
    auto files = relay_config_render_files(codex_home, config_text, auth_text, computer_use, merge);
    if (!files) return std::unexpected(std::move(files.error()));
    const bool config_same = files->previous_config && *files->previous_config == files->config_text;
    const bool auth_same = !files->auth_text || (files->previous_auth && *files->previous_auth == *files->auth_text);
    if (config_same && auth_same) return std::optional<std::string>();

    stash_replaced_login(codex_home, *files);

    auto backup = relay_config_backup_live_files(codex_home, files->previous_config, files->previous_auth);
    if (!backup) return std::unexpected(std::move(backup.error()));

    const fs::path auth_path = codex_home / "auth.json";
    const fs::path config_path = codex_home / "config.toml";
    if (files->auth_text) {
        if (auto st = support::write_file_atomically(auth_path, *files->auth_text, platform::FileAccess::UserOnly); !st)
            return fail(st.error().context("写入 auth.json 失败"));
    }
    if (auto st = support::write_file_atomically(config_path, files->config_text, platform::FileAccess::UserOnly); !st) {
        if (files->auth_text) restore_or_remove(auth_path, files->previous_auth);
        restore_or_remove(config_path, files->previous_config);
        return fail(st.error().context("写入 config.toml 失败"));
    }
    return backup;
}

}  // namespace vv::relay
