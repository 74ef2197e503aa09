#pragma once
// One HTTP/1.1 request as the helper reads it: the framing rules that decide
// how many bytes belong to it, the header lookup the routes use, and the
// parsed record. Pure functions over bytes; the socket side is in intake.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_text.h"

namespace vv::helper {

// Limits of the intake.
inline constexpr std::size_t kReadPiece = 65536;
inline constexpr std::size_t kHeadLimit = 65536;  // the head, its blank line included
inline constexpr std::uint64_t kBodyLimit = 268435456;  // 256 MiB
// The body bytes received by all requests being read and served at once: two
// of the largest bodies, so that a few large requests from any local program
// cannot take the machine's memory (every route holds at most three times its
// body).
inline constexpr std::uint64_t kBodiesInFlightLimit = 2 * kBodyLimit;

// Why a request was not read. Io carries the socket's own text.
struct ProxyRequestError {
    enum class Kind { BodyTooLarge, HeadersTooLarge, InvalidContentLength, TransferEncodingUnsupported, Incomplete,
                      TimedOut, Io, RepeatedGateHeader, NestingTooDeep, InvalidHeaderSyntax, BareLineBreak, Busy,
                      InvalidRequestLine, InvalidHeaderValue, OutOfMemory };
    Kind kind = Kind::Incomplete;
    std::uint64_t declared = 0;      // BodyTooLarge: the declared length
    std::uint64_t route_limit = 0;   // BodyTooLarge: the limit that applied
    std::string io_text;             // Io
};

inline ProxyRequestError request_error(ProxyRequestError::Kind kind) {
    ProxyRequestError e;
    e.kind = kind;
    return e;
}

std::string proxy_request_error_display(const ProxyRequestError& e);

// The answer of a rejection: status text and error code. Io has none.
struct Rejection {
    std::string status;
    std::string code;
};
std::optional<Rejection> proxy_request_rejection(const ProxyRequestError& e);

// Position of the first "\r\n\r\n"; none when there is none (or fewer than 4 bytes).
std::optional<std::size_t> http_header_end_find(std::string_view bytes);
// The text after the first "\r\n\r\n", or "" when there is none.
std::string_view http_head_body_split(std::string_view text);

// The first line break of a head that is not CR LF (a CR or an LF alone),
// from `from` on; none when there is none. A CR that ends the bytes may still
// get its LF and does not count. A reader that took a lone CR or LF as a line
// break could see other fields than a proxy in front of it.
std::optional<std::size_t> bare_line_break_find(std::string_view bytes, std::size_t from = 0);

// The declared body length of a head (the bytes before the blank line), or
// InvalidContentLength / TransferEncodingUnsupported / RepeatedGateHeader /
// InvalidHeaderSyntax (white space between a field name and its colon, or a
// line folded onto the one before: HTTP/1.1 forbids both, and a reader that
// accepted them could see other fields than a proxy in front of it) /
// InvalidHeaderValue (a control character, NUL among them, in a field value)
// / InvalidRequestLine (see request_line_valid).

std::variant<std::uint64_t, ProxyRequestError> helper_request_framing(std::string_view head);

// The trimmed value of the first header line with that name (ASCII case
// ignored), searched only in the head and skipping the request line; an empty
// value counts as no header.
std::optional<std::string> helper_request_header_value(std::string_view text, std::string_view name);

// The request line of a head: up to the first LF, one CR before it removed.
std::string_view request_line_of(std::string_view text);
// Whether a request line is "method SP target SP HTTP/d.d": a method of token
// characters, a target of visible ASCII, words apart by single spaces (a tab,
// a Unicode space or a missing version makes it invalid).
bool request_line_valid(std::string_view line);
// Method and target: the first two words of the request line, words being
// separated by runs of spaces (SP only: a tab or a Unicode space is part of
// a word, so no reader sees other words than those a proxy in front saw).
struct RequestWords {
    std::string method;
    std::string target;
    std::string path;  // the target before its first "?"
};
RequestWords request_words(std::string_view request_line);

// The header lines of a head in their order: (name, value), both trimmed,
// the request line and lines without ":" left out, empty values kept.
using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct HelperRequest {
    // The whole request, invalid UTF-8 replaced by U+FFFD, held once: `text`
    // and `body` are views of it, and the forwarding shares it instead of
    // copying the body (a large body is most of what a request costs).
    std::shared_ptr<const std::string> bytes;
    std::string_view text;
    std::string request_line;
    std::string method;
    std::string target;
    std::string path;
    std::string_view body;  // the part of `text` after the head
    // The body's top-level members when the body is one JSON object, found by
    // the one scan that checks it whole (UTF-8, nesting, grammar); the views
    // lie in `bytes`. Later steps (the request context, the forwarding's
    // facts) read these spans instead of scanning the body again. None when
    // the body is anything else.
    std::shared_ptr<const json::ObjectMembers> body_members;
    // The body nests deeper than any JSON reader takes: the intake refuses it
    // whole. Judged on the bytes as read.
    bool too_deep = false;
    // The head's header lines, read once when the request is parsed.
    HeaderLines headers;
    std::optional<std::string> user_agent;
    std::optional<std::string> remote_addr;

    // What helper_request_header_value finds in `text`: the trimmed value of
    // the first line with that name (ASCII case ignored), none when empty.
    std::optional<std::string> header(std::string_view name) const;
};

// Builds the record from the request bytes and the peer's address text. The
// bytes become the record's text: taken as they are when they are valid
// UTF-8, replaced by their lossy decoding (and released) otherwise. A body
// that is one JSON object is checked by the scan that finds its members, and
// only the head is checked apart; any other body is checked as before.
HelperRequest helper_parse_request(std::string bytes, std::optional<std::string> remote_addr);

// The composer session id of a request: the first of the session-id headers
// whose value survives the composer statistics' one session-id rule.
std::optional<std::string> helper_request_session_id(std::string_view text);

}  // namespace vv::helper
