#include "relay/model_suffix.h"

#include "common/text.h"

namespace vv::relay {

std::vector<std::string_view> model_list_pieces(std::string_view list) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i == list.size() || list[i] == '\n' || list[i] == '\r' || list[i] == ',') {
            std::string_view piece = text::trim(list.substr(start, i - start));
            if (!piece.empty()) out.push_back(piece);
            start = i + 1;
        }
    }
    return out;
}

std::optional<std::uint64_t> model_suffix_parse_window(std::string_view text) {
    std::string_view v = text::trim(text);
    if (v.empty()) return std::nullopt;
    std::uint64_t factor = 1;
    switch (v.back()) {
        case 'k':
        case 'K': factor = 1000; v.remove_suffix(1); break;
        case 'm':
        case 'M': factor = 1000000; v.remove_suffix(1); break;
        default: break;
    }
    v = text::trim(v);
    auto n = text::decimal_u64(v);
    if (!n || *n == 0 || *n > UINT64_MAX / factor) return std::nullopt;
    return *n * factor;
}

ModelSuffix model_suffix_parse(std::string_view text) {
    std::string_view t = text::trim(text);
    ModelSuffix plain{std::string(t), std::nullopt};
    if (t.empty() || t.back() != ']') return plain;
    std::size_t open = t.substr(0, t.size() - 1).rfind('[');
    if (open == std::string_view::npos) return plain;
    std::string_view base = text::trim(t.substr(0, open));
    if (base.empty()) return plain;
    auto window = model_suffix_parse_window(t.substr(open + 1, t.size() - open - 2));
    if (!window) return plain;
    return {std::string(base), window};
}

}  // namespace vv::relay
