#include "support/conversions.h"


#include <fmt/format.h>

#include "common/text.h"
#include "platform/dir.h"
#include "platform/fs.h"

namespace vv::support {

std::vector<std::string> non_empty_trimmed_lines(std::string_view text) {
    std::vector<std::string> out;
    for (auto line : text::split_lines(text)) {
        auto t = text::trim(line);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

void collect_trimmed_lines_into_set(std::string_view hidden_models, std::set<std::string>& names) {
    for (auto line : text::split_lines(hidden_models)) {
        auto t = text::trim(line);
        if (auto bracket = t.find('['); bracket != std::string_view::npos) t = text::trim(t.substr(0, bracket));
        if (!t.empty()) names.emplace(t);
    }
}

std::vector<std::string> shell_quote_args(std::span<const std::string> args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (const auto& a : args) {
        std::string q = "'";
        for (char c : a) {
            if (c == '\'')
                q += "'\\''";
            else
                q.push_back(c);
        }
        q.push_back('\'');
        out.push_back(std::move(q));
    }
    return out;
}

Json model_catalog_entry(const Json& entry_template, std::string_view slug, std::string_view display_name,
                         std::string_view description, std::uint64_t window,
                         std::optional<std::uint64_t> auto_compact_limit, std::uint64_t priority) {
    Json e = entry_template.is_object() ? entry_template : Json::object();
    e["slug"] = slug;
    e["display_name"] = display_name;
    e["description"] = description;
    e["context_window"] = window;
    e["max_context_window"] = window;
    e["effective_context_window_percent"] = 100;
    e["auto_compact_token_limit"] = auto_compact_limit ? Json(*auto_compact_limit) : Json(nullptr);
    e["priority"] = priority;
    e["visibility"] = "list";
    e["supported_in_api"] = true;
    e["additional_speed_tiers"] = Json::array();
    e["service_tiers"] = Json::array();
    e["availability_nux"] = nullptr;
    e["upgrade"] = nullptr;
    return e;
}

std::vector<Json> model_suffix_catalog_entries(std::span<const SuffixedModel> models, const Json& entry_template,
                                               std::optional<std::uint64_t> default_window) {
    std::vector<Json> out;
    out.reserve(models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        const auto& m = models[i];
        const std::uint64_t window = m.context_window.value_or(default_window.value_or(kDefaultCatalogContextWindow));
        out.push_back(model_catalog_entry(entry_template, m.slug, m.display_name, m.display_name, window,
                                          m.auto_compact_limit, 1000 + i));
    }
    return out;
}

Json marketplace_plugin_entries(std::span<const std::pair<std::string, std::string>> plugins) {
    Json out = Json::array();
    for (const auto& [name, category] : plugins) {
        Json e = Json::object();
        e["name"] = name;
        e["source"] = Json{{"source", "local"}, {"path", fmt::format("./plugins/{}", name)}};
        e["policy"] = Json{{"installation", "AVAILABLE"}, {"authentication", "ON_INSTALL"}};
        e["category"] = category;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::filesystem::path> computer_use_runtime_packages(const std::filesystem::path& dir) {
    auto entries = platform::list_directory(dir);
    if (!entries) return {};
    std::vector<std::filesystem::path> found;
    for (const auto& e : *entries) {
        auto package = e.path / "bin" / "node_modules" / "@oai" / "sky" / "package.json";
        if (platform::is_regular_file(package)) found.push_back(std::move(package));
    }
    return found;
}

}  // namespace vv::support
