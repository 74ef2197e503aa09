#pragma once
// Text cut between the two halves of a UTF-16 surrogate pair, joined again.
//
// A relay that cuts text by UTF-16 units may end a delta with the high half
// of a character outside the Basic Multilingual Plane and start the item's
// next delta with the low half. The chunk reading keeps such a half as the
// three bytes of its generalised UTF-8 form (0xED 0xA0..0xBF ..), which
// well-formed UTF-8 never holds; an item's HalfJoin turns them back into text.
#include <cstring>
#include <string>
#include <string_view>

namespace vv::proxy {

// One item's deltas, joined across a cut between the two halves of a pair.
class HalfJoin {
public:
    // The delta as it goes out: a high half held from the item's previous
    // delta joined with the low half this one starts with, every other
    // unpaired half written as U+FFFD, and a high half that ends this delta
    // held back. The view lasts until the next call.
    std::string_view take(std::string_view delta) {
        if (!held_ && std::memchr(delta.data(), 0xED, delta.size()) == nullptr) return delta;
        return join(delta);
    }

    // What the item still owes when it ends: U+FFFD for a held half that
    // found no partner, else nothing.
    std::string_view flush();

private:
    std::string_view join(std::string_view delta);

    long held_ = 0;
    std::string out_;
};

}  // namespace vv::proxy
