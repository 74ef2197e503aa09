#include "catalog/lists.h"

#include "common/text.h"

namespace vv::catalog {

bool is_codex_review_model(std::string_view model) {
    constexpr std::string_view kLong = "code review codex auto review";
    return model == "codex-auto-review" || (model.size() == kLong.size() && text::iequals_ascii(model, kLong));
}

std::optional<std::uint64_t> decimal_number(std::string_view text) { return text::decimal_u64(text::trim(text)); }

std::optional<std::uint64_t> positive_decimal(std::string_view text) {
    auto n = decimal_number(text);
    if (!n || *n == 0) return std::nullopt;
    return n;
}

}  // namespace vv::catalog
