#pragma once
// The mascot overlay of the Codex app: the pass that brings the overlay pages
// in step with the launcher in each watchdog round, its failure/recovery log,
// and the cursor driver that feeds the mascot's mouse-look from the real
// cursor. The DevTools work (finding the overlay pages, evaluating in them) is
// handed in, so this module needs no websocket of its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "common/error.h"
#include "common/json.h"

namespace vv::page {

using async::Task;

struct OverlayPage {
    std::string target_id;
    std::string websocket_url;
};

struct PetDevtools {
    // The mascot overlay pages among the DevTools targets of the port.
    std::function<Task<Result<std::vector<OverlayPage>>>(std::uint16_t debug_port)> overlay_pages;
    // One-shot evaluation in a page: the reply, or the error (thrown exceptions included).
    std::function<Task<Result<Json>>(std::string websocket_url, std::string expression, bool await_promise)> evaluate;
};

std::string pet_overlay_script(std::uint16_t helper_port, bool real_mouse_look);
std::string_view pet_cursor_script();

// One pass: the overlay script evaluated in every overlay page. No overlay
// page is no failure. The last failure is reported, "failed to evaluate pet
// overlay script in target {} ({})" with the target id and the error.
Task<Status> pet_overlay_sync(std::uint16_t debug_port, std::uint16_t helper_port, bool real_mouse_look,
                              PetDevtools devtools);
// Whether the last pass failed: one for the process, held by start-up and
// shared by every watchdog it runs, so a restarted watchdog does not report
// the same failure again.
struct OverlaySyncState {
    std::atomic<bool> failed{false};
};
// Logs the first failure after a success ("pet.real_mouse_overlay_sync_failed")
// and the first success after a failure ("pet.real_mouse_overlay_sync_recovered").
void pet_overlay_sync_log(OverlaySyncState& state, std::uint16_t debug_port, std::uint16_t helper_port,
                          const Status& outcome);

struct CursorPoint {
    int x = 0;
    int y = 0;
};
// The real cursor's position, none when the machine has no cursor to read.
using CursorSource = std::function<std::optional<CursorPoint>()>;
// Where there is no desktop cursor to follow (Linux here): always none.
CursorSource no_cursor_source();

// Runs until aborted: installs the mouse-look runtime in the overlay pages and
// hands it the cursor position whenever it moves.
Task<void> pet_cursor_driver(std::uint16_t debug_port, PetDevtools devtools, CursorSource cursor);

}  // namespace vv::page
