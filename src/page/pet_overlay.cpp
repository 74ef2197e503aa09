#include "page/pet_overlay.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "async/timer.h"
#include "support/event_log.h"

namespace vv::page {

std::string_view pet_overlay_script_template();

namespace {

constexpr auto kCursorPeriod = std::chrono::milliseconds(100);
constexpr auto kNoCursorPeriod = std::chrono::seconds(5);
constexpr auto kPagesRefresh = std::chrono::seconds(5);

}  // namespace

std::string pet_overlay_script(std::uint16_t helper_port, bool real_mouse_look) {
    Json config{{"helperBaseUrl", fmt::format("http://127.0.0.1:{}", helper_port)}, {"realMouseLook", real_mouse_look}};
    std::string text(pet_overlay_script_template());
    const std::string_view token = "__VV_PET_OVERLAY_CONFIG__";
    if (auto at = text.find(token); at != std::string::npos) text.replace(at, token.size(), config.dump());
    return text;
}

Task<Status> pet_overlay_sync(std::uint16_t debug_port, std::uint16_t helper_port, bool real_mouse_look,
                              PetDevtools devtools) {
    auto pages = co_await devtools.overlay_pages(debug_port);
    if (!pages) co_return fail(pages.error());
    Status outcome;
    const std::string script = pet_overlay_script(helper_port, real_mouse_look);
    for (const auto& page : *pages) {
        auto evaluated = co_await devtools.evaluate(page.websocket_url, script, true);
        if (!evaluated)
            outcome = fail(fmt::format("failed to evaluate pet overlay script in target {} ({})", page.target_id,
                                       evaluated.error().message()));
    }
    co_return outcome;
}

void pet_overlay_sync_log(OverlaySyncState& state, std::uint16_t debug_port, std::uint16_t helper_port,
                          const Status& outcome) {
    if (!outcome) {
        if (!state.failed.exchange(true))
            (void)support::log_event("pet.real_mouse_overlay_sync_failed", Json{{"debug_port", debug_port},
                                                                                {"helper_port", helper_port},
                                                                                {"message", outcome.error().message()}});
        return;
    }
    if (state.failed.exchange(false))
        (void)support::log_event("pet.real_mouse_overlay_sync_recovered",
                                 Json{{"debug_port", debug_port}, {"helper_port", helper_port}});
}

CursorSource no_cursor_source() {
    return [] { return std::optional<CursorPoint>(); };
}

Task<void> pet_cursor_driver(std::uint16_t debug_port, PetDevtools devtools, CursorSource cursor) {
    std::vector<OverlayPage> pages;
    std::set<std::string> installed;
    auto refreshed = std::chrono::steady_clock::time_point{};
    std::optional<CursorPoint> last;
    while (true) {
        std::optional<CursorPoint> now = cursor ? cursor() : std::nullopt;
        if (!now) {
            co_await async::sleep_for(kNoCursorPeriod);
            continue;
        }
        if (std::chrono::steady_clock::now() - refreshed >= kPagesRefresh) {
            auto listed = co_await devtools.overlay_pages(debug_port);
            refreshed = std::chrono::steady_clock::now();
            pages = listed ? std::move(*listed) : std::vector<OverlayPage>{};
            last.reset();
        }
        bool moved = !last || last->x != now->x || last->y != now->y;
        for (const auto& page : pages) {
            if (!installed.contains(page.websocket_url)) {
                auto install = co_await devtools.evaluate(page.websocket_url, std::string(pet_cursor_script()), true);
                if (!install) continue;
                installed.insert(page.websocket_url);
                moved = true;
            }
            if (moved) {
                std::string look = fmt::format(
                    "window.__vandrelPetCursor && window.__vandrelPetCursor.look({}, {})", now->x, now->y);
                auto fed = co_await devtools.evaluate(page.websocket_url, std::move(look), false);
                if (!fed) installed.erase(page.websocket_url);
            }
        }
        last = now;
        co_await async::sleep_for(kCursorPeriod);
    }
}

}  // namespace vv::page
