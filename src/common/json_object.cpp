#include "common/json_object.h"

#include <array>
#include <cstring>
#include <random>

namespace vv::json_object {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// The hash's key, drawn once per process.
const std::array<std::uint64_t, 2>& hash_key() {
    static const std::array<std::uint64_t, 2> key = [] {
        std::random_device device;
        std::array<std::uint64_t, 2> k{};
        for (auto& word : k) word = (std::uint64_t{device()} << 32) ^ device();
        return k;
    }();
    return key;
}

}  // namespace

// SipHash-1-3: fast on short names and, with a secret key, without
// collisions an outsider can prepare.
std::uint64_t member_name_hash(std::string_view name) {
    const auto& [k0, k1] = hash_key();
    SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
               0x7465646279746573ULL ^ k1};
    const std::size_t whole = name.size() & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m;
        std::memcpy(&m, name.data() + i, 8);
        s.absorb(m);
    }
    std::uint64_t last = std::uint64_t{name.size()} << 56;
    for (std::size_t i = whole; i < name.size(); ++i)
        last |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * (i - whole));
    s.absorb(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace vv::json_object
