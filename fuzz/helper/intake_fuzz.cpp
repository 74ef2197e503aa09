// libFuzzer target: arbitrary bytes as a helper request. The framing, the
// parse, the header lookup, the session id and the gates must never crash,
// and what they return must hold together: a parsed method and target have
// no space, the path is the target before its query, a header value
// is trimmed and never spans lines, a session id is 1 to 255 bytes without
// control characters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "helper/gates.h"
#include "helper/request.h"
#include "helper/routes.h"

namespace {

[[noreturn]] void broken(const char* what) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

void check_value(const std::optional<std::string>& v) {
    if (!v) return;
    if (v->empty()) broken("empty header value reported");
    if (v->find('\n') != std::string::npos) broken("header value spans lines");
    if (vv::text::trim(*v).size() != v->size()) broken("header value not trimmed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vv::helper;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    auto end = http_header_end_find(bytes);
    if (end) {
        if (bytes.substr(*end, 4) != "\r\n\r\n") broken("head end is not a blank line");
        auto framing = helper_request_framing(bytes.substr(0, *end));
        if (auto* length = std::get_if<std::uint64_t>(&framing)) {
            // A declared length must be the digits of a Content-Length line.
            if (*length > 0 && bytes.substr(0, *end).find(':') == std::string_view::npos) broken("length without a header");
        }
    }

    auto req = helper_parse_request(std::string(bytes), std::string("127.0.0.1:1"));
    if (!vv::text::is_valid_utf8(req.text)) broken("decoded text is not UTF-8");
    // Only SP separates the words of a request line; any other white space
    // (a tab, U+3000) is part of a word.
    for (const std::string* word : {&req.method, &req.target})
        if (word->find(' ') != std::string::npos) broken("a space in a word");
    if (req.target.substr(0, req.path.size()) != req.path) broken("path is not a prefix of the target");
    if (req.path.find('?') != std::string::npos) broken("query left in the path");
    if (req.request_line.find('\n') != std::string::npos) broken("request line spans lines");

    for (auto name : {"host", "origin", "user-agent", "content-length", "transfer-encoding"})
        check_value(helper_request_header_value(req.text, name));

    if (auto id = helper_request_session_id(req.text)) {
        if (id->empty() || id->size() > 255) broken("session id length");
        for (std::size_t i = 0; i < id->size();) {
            char32_t cp = vv::text::decode_utf8(*id, i);
            if (cp < 32 || (cp >= 127 && cp <= 159)) broken("control character in a session id");
        }
    }

    if (auto host = req.header("host")) (void)host_names_loopback(*host);
    if (auto origin = req.header("origin")) (void)origin_allowed(*origin, 57321);
    (void)ip_text_is_loopback(req.target);
    (void)route_body_limit(req.method, req.path);
    (void)is_responses_path(req.path);
    return 0;
}
