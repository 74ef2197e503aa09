#pragma once
// Limits every JSON reader of the system applies.
#include <cstddef>

namespace vv::json {

// The deepest nesting of arrays and objects a JSON text may have: deeper
// values would overflow the stack of the recursive walks, copies and dumps
// that meet them later.
inline constexpr std::size_t kMaxNestingDepth = 512;

}  // namespace vv::json
