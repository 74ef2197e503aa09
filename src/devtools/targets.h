#pragma once
// The DevTools targets of a process that listens on a DevTools port (the
// Codex app's pages, its main-process inspector), as its discovery endpoint
// `/json` lists them on the loopback addresses, and the choice among them:
// the Codex main page that gets the page runtime, the lenient pick of the
// launch sequence, and the mascot overlay pages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.h"
#include "common/error.h"
#include "support/cdp_target.h"

namespace vv::devtools {

using async::Task;

using support::CdpTarget;

// Decodes a `/json` answer body: one array of target objects (or arrays of two
// to five values in field order); one bad element rejects the whole answer.
Result<std::vector<CdpTarget>> cdp_targets_decode(std::string_view body);

// The websocket URL of a target is only used when it points back at the
// loopback interface on the port that was queried; any other one is dropped
// (the target stays in the list, without a websocket).
bool cdp_websocket_url_trusted(std::string_view url, std::uint16_t queried_port);

// Lists the targets on 127.0.0.1, then on [::1], of exactly the port given
// (3 s per address, no proxy). The port is the one the Codex app was started
// with: a test instance's own port may be held by another program, which must
// never be asked (the launch moves the app off such a port).
Task<Result<std::vector<CdpTarget>>> cdp_list_targets(std::uint16_t port);

// ---- the choice ---------------------------------------------------------------------

// The vendor's chat web origins (current first).
inline constexpr std::string_view kChatOrigins[] = {"https://chatgpt.com", "https://chat.openai.com"};
inline constexpr std::string_view kAppPageAddress = "app://-/index.html";

bool is_chat_titled_page(std::string_view title, std::string_view url);
bool is_codex_page_candidate(const CdpTarget& t);
bool is_avatar_overlay_target(const CdpTarget& t);
// A page target with a websocket URL that is present and not empty.
bool is_page_with_websocket(const CdpTarget& t);
// Whether the page's address is the app's own page: the app page address (its
// parsed scheme, host and path), an exact chat origin, or a data URL page
// titled as the chat product (the form the app shows before its bundle loads).
bool is_app_owned_address(const CdpTarget& t);

// The first page with a websocket that is a Codex candidate, not an overlay,
// and whose address the app owns; "No injectable Codex page target found".
Result<CdpTarget> pick_injectable_codex_target(const std::vector<CdpTarget>& targets);
// Lists the port's targets and picks the Codex main page among them, the page
// the runtime is injected into and the watchdog probes; its websocket URL is set.
Task<Result<CdpTarget>> codex_page_target(std::uint16_t port);
// The first candidate page with a websocket that is not an overlay, else the
// first page with a websocket; "No injectable page target found".
Result<CdpTarget> pick_injectable_target(const std::vector<CdpTarget>& targets);

}  // namespace vv::devtools
