#pragma once
// The model routes (Responses, Chat Completions, model list), which the
// router hands a request to. Included only by the server's own .cpp files.
#include <optional>
#include <string>

#include "helper/internal.h"

namespace vv::helper::detail {

awaitable<Status> responses_route(Served& s, std::optional<std::string> session_id);
awaitable<Status> chat_completions_route(Served& s, std::optional<std::string> session_id);
awaitable<Status> models_route(Served& s);

}  // namespace vv::helper::detail
