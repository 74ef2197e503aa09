#include "support/secret_mask.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vv::support {

namespace {

constexpr std::size_t kMinTokenLength = 8;

bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
// Characters of an RFC 6750 bearer token.
bool is_token_char(char c) { return is_key_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '='; }

bool iequal_at(std::string_view s, std::size_t i, std::string_view word) {
    if (s.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
        char a = s[i + k];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != word[k]) return false;
    }
    return true;
}

std::size_t run_end(std::string_view s, std::size_t from, bool (*accept)(char)) {
    while (from < s.size() && accept(s[from])) ++from;
    return from;
}

// One masked range: [begin, end) of the text is replaced by the mask.
struct Span {
    std::size_t begin;
    std::size_t end;
};

std::vector<Span> find_secrets(std::string_view text, std::span<const std::string> known) {
    std::vector<Span> spans;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool word_start = i == 0 || !is_key_char(text[i - 1]);
        if (word_start && iequal_at(text, i, "bearer")) {
            std::size_t j = i + 6;
            std::size_t k = run_end(text, j, [](char c) { return c == ' ' || c == '\t'; });
            if (k > j) {
                std::size_t e = run_end(text, k, is_token_char);
                if (e - k >= kMinTokenLength) {
                    spans.push_back({k, e});
                    i = e - 1;
                    continue;
                }
            }
        }
        if (word_start && text.compare(i, 3, "sk-") == 0) {
            std::size_t e = run_end(text, i + 3, is_key_char);
            if (e - (i + 3) >= kMinTokenLength) {
                spans.push_back({i + 3, e});
                i = e - 1;
                continue;
            }
        }
    }
    for (const std::string& secret : known) {
        if (secret.size() < kMinTokenLength) continue;
        for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1))
            spans.push_back({at, at + secret.size()});
    }
    return spans;
}

}  // namespace

std::string mask_secrets(std::string_view text, std::span<const std::string> known) {
    std::vector<Span> spans = find_secrets(text, known);
    if (spans.empty()) return std::string(text);
    // Overlapping finds (a known key that is also "sk-…") merge into one mask.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t n = 0; n < spans.size();) {
        std::size_t begin = spans[n].begin, end = spans[n].end;
        for (++n; n < spans.size() && spans[n].begin <= end; ++n) end = std::max(end, spans[n].end);
        if (begin < pos) begin = pos;
        out.append(text.substr(pos, begin - pos));
        out.append(kSecretMask);
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

bool has_secret_like(std::string_view text, std::span<const std::string> known) {
    return !find_secrets(text, known).empty();
}

}  // namespace vv::support
