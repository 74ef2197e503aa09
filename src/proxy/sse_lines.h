#pragma once
// Incremental splitting of a server-sent event stream into lines. Bytes arrive
// in arbitrary pieces; complete lines are handed out as views into the piece
// whenever possible, and only an unfinished line is copied into a bounded
// pending buffer. Lines end at LF, CR LF or a lone CR, as the event-stream
// format allows.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace vv::proxy {

class SseLineSplitter {
public:
    explicit SseLineSplitter(std::size_t max_line_bytes) : max_line_(max_line_bytes) {}

    // Calls on_line(std::string_view) for every line completed by `bytes`.
    // Returns false (and stops) once a line grows beyond the limit; the
    // splitter then stays failed and ignores further input.
    template <class OnLine>
    bool feed(std::string_view bytes, OnLine&& on_line);

    // End of input: a pending unfinished line counts as a last line.
    template <class OnLine>
    void finish(OnLine&& on_line);

    bool failed() const { return failed_; }

private:
    // The first CR or LF at or after i, or npos. Two vectorised searches:
    // find_first_of would test every byte against the set one at a time.
    static std::size_t line_end(std::string_view bytes, std::size_t i) {
        const char* base = bytes.data();
        const void* lf = std::memchr(base + i, '\n', bytes.size() - i);
        std::size_t limit = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : bytes.size();
        if (const void* cr = std::memchr(base + i, '\r', limit - i))
            return static_cast<std::size_t>(static_cast<const char*>(cr) - base);
        return lf ? limit : std::string_view::npos;
    }

    std::size_t max_line_;
    std::string pending_;
    bool skip_lf_ = false;  // the previous piece ended with CR; a leading LF belongs to it
    bool failed_ = false;
};

template <class OnLine>
bool SseLineSplitter::feed(std::string_view bytes, OnLine&& on_line) {
    if (failed_) return false;
    std::size_t i = 0;
    if (skip_lf_ && !bytes.empty()) {
        if (bytes[0] == '\n') i = 1;
        skip_lf_ = false;
    }
    while (i < bytes.size()) {
        std::size_t end = line_end(bytes, i);
        if (end == std::string_view::npos) {
            std::string_view rest = bytes.substr(i);
            if (pending_.size() + rest.size() > max_line_) {
                failed_ = true;
                pending_.clear();
                pending_.shrink_to_fit();
                return false;
            }
            pending_.append(rest);
            return true;
        }
        std::string_view piece = bytes.substr(i, end - i);
        if (pending_.empty()) {
            if (piece.size() > max_line_) {
                failed_ = true;
                return false;
            }
            on_line(piece);
        } else {
            if (pending_.size() + piece.size() > max_line_) {
                failed_ = true;
                pending_.clear();
                pending_.shrink_to_fit();
                return false;
            }
            pending_.append(piece);
            std::string line = std::move(pending_);
            pending_.clear();
            on_line(std::string_view(line));
        }
        if (bytes[end] == '\r') {
            if (end + 1 < bytes.size()) {
                i = bytes[end + 1] == '\n' ? end + 2 : end + 1;
            } else {
                skip_lf_ = true;
                i = end + 1;
            }
        } else {
            i = end + 1;
        }
    }
    return true;
}

template <class OnLine>
void SseLineSplitter::finish(OnLine&& on_line) {
    if (failed_) return;
    if (!pending_.empty()) {
        std::string line = std::move(pending_);
        pending_.clear();
        on_line(std::string_view(line));
    }
}

}  // namespace vv::proxy
