#include "proxy/body_keys.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace vv::proxy {

std::string object_text_with_unique_keys(std::string_view text, const json::ObjectMembers& members) {
    const auto& list = members.members;
    // The members ordered by key, each key's in text order: the first of a
    // run is where the key goes, the last what it holds.
    std::vector<std::size_t> by_key(list.size());
    std::iota(by_key.begin(), by_key.end(), std::size_t{0});
    std::stable_sort(by_key.begin(), by_key.end(), [&](std::size_t a, std::size_t b) { return list[a].key < list[b].key; });
    constexpr std::size_t kDropped = SIZE_MAX;
    std::vector<std::size_t> value_of(list.size(), kDropped);
    for (std::size_t i = 0; i < by_key.size();) {
        std::size_t j = i;
        while (j + 1 < by_key.size() && list[by_key[j + 1]].key == list[by_key[i]].key) ++j;
        value_of[by_key[i]] = by_key[j];
        i = j + 1;
    }
    std::string out;
    out.reserve(text.size());
    out.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (value_of[i] == kDropped) continue;
        if (!first) out.push_back(',');
        first = false;
        // The key was decoded from valid JSON text: it is valid UTF-8.
        (void)json::append_string(out, list[i].key);
        out.push_back(':');
        out.append(list[value_of[i]].value.of(text));
    }
    out.push_back('}');
    return out;
}

std::optional<std::string> object_text_with_unique_keys(std::string_view text) {
    auto members = json::object_members(text);
    if (!members) return std::nullopt;
    return object_text_with_unique_keys(text, *members);
}

}  // namespace vv::proxy
