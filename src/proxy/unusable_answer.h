#pragma once
// The answers of a relay that no client of the helper can be given at all,
// whatever the route: a redirect and a body in a coding that was never offered.
#include <optional>
#include <string>

#include "http/client.h"

namespace vv::proxy {

// Why the client cannot be given this answer (the text it is told), or none.
// A redirect: the helper follows none, and the client's request went to the
// helper, not to the redirect's target. A coding still named in the head: the
// HTTP client decodes and drops the codings it offered, so this one was not.
std::optional<std::string> unusable_answer(const http::ResponseHead& head);

}  // namespace vv::proxy
