#pragma once
// Where the events of an event stream end, for relaying them whole: a
// client's event-stream reader dispatches an event at its blank line, so a
// piece of an event written before a failure event would be read as part of
// it (or as an event of its own).
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace vv::events {

// The length of the longest start of `bytes` that ends with a blank line (an
// event's end), looking back no further than `from`: a line ends with CR LF,
// LF or a lone CR, and a blank line is a line end right after another (a CR
// that ends the bytes counts once the next byte shows it is no CR LF). Zero
// when no event ends there. The search runs back from the end, so it costs
// the bytes after the last event's end.
inline std::size_t whole_events_length(std::string_view bytes, std::size_t from = 0) {
    const std::string_view window = bytes.substr(std::min(from, bytes.size()));
    for (std::size_t k = window.find_last_of("\r\n"); k != std::string_view::npos;
         k = k == 0 ? std::string_view::npos : window.find_last_of("\r\n", k - 1)) {
        const std::size_t i = from + k;
        // A CR at the very end may be the first half of a CR LF: its event
        // ends once the next byte shows.
        if (bytes[i] == '\r' && i + 1 == bytes.size()) continue;
        const std::size_t line_end = bytes[i] == '\n' && i > 0 && bytes[i - 1] == '\r' ? i - 1 : i;
        if (line_end > 0 && (bytes[line_end - 1] == '\n' || bytes[line_end - 1] == '\r')) return i + 1;
    }
    return 0;
}

// Relayed bytes cut at event ends: what `take` gives are whole events, the
// start of the next event is held for its blank line. An event held past
// `limit` bytes is given as it is (no client reads such an event; the hold
// stays bounded).
class WholeEvents {
public:
    explicit WholeEvents(std::size_t limit) : limit_(limit) {}

    // The whole events the bytes so far complete; valid until the next call.
    // Each byte is searched and copied a bounded number of times, however
    // many pieces an event comes in.
    std::string_view take(std::string_view bytes) {
        if (held_.empty()) {
            const std::size_t n = whole_events_length(bytes);
            held_.assign(bytes.substr(n));
            return bytes.substr(0, n);
        }
        // The blank line may begin in the held bytes' last three.
        const std::size_t from = held_.size() - std::min<std::size_t>(held_.size(), 3);
        held_.append(bytes);
        std::size_t n = whole_events_length(held_, from);
        if (n == 0 && held_.size() <= limit_) return {};
        if (n == 0) n = held_.size();
        given_.swap(held_);
        held_.assign(std::string_view(given_).substr(n));
        given_.resize(n);
        return given_;
    }

    // At a clean end: the held bytes closed as an event when they are whole
    // lines (an event the relay did not close with a blank line), none when
    // they end inside a line (a cut piece, no event).
    std::string_view closed_rest() {
        if (held_.empty() || (!held_.ends_with('\n') && !held_.ends_with('\r'))) return {};
        held_.push_back(held_.back());
        return held_;
    }

private:
    std::size_t limit_;
    std::string held_;   // the start of an event whose blank line has not come
    std::string given_;  // what the last take gave from held bytes, reused
};

}  // namespace vv::events
