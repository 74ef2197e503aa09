#include "helper/answers.h"

#include <fmt/format.h>

namespace vv::helper {

std::string http_status_line(std::uint16_t code) {
    switch (code) {
        case 200: return "200 OK";
        case 400: return "400 Bad Request";
        case 401: return "401 Unauthorized";
        case 403: return "403 Forbidden";
        case 404: return "404 Not Found";
        case 429: return "429 Too Many Requests";
        case 500: return "500 Internal Server Error";
        case 502: return "502 Bad Gateway";
        case 503: return "503 Service Unavailable";
        default: return fmt::format("{} Upstream", code);
    }
}

std::string cors_lines(const std::optional<std::string>& origin) {
    std::string out;
    if (origin) out += fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", *origin);
    out +=
        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type, Authorization\r\n";
    return out;
}

std::string complete_head(std::string_view status, std::string_view content_type, std::size_t body_length,
                          const std::optional<std::string>& origin, std::string_view extra_lines) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\n{}{}Content-Length: {}\r\nConnection: close\r\n\r\n",
                       status, content_type, cors_lines(origin), extra_lines, body_length);
}

std::string stream_head(std::string_view status, std::string_view content_type,
                        const std::optional<std::string>& origin) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nCache-Control: no-cache\r\n{}Connection: close\r\n\r\n",
                       status, content_type, cors_lines(origin));
}

std::string preflight_answer(const std::optional<std::string>& origin) {
    return fmt::format("HTTP/1.1 204 No Content\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n",
                       cors_lines(origin));
}

std::string claude_no_store_answer(std::string_view status, std::string_view json) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, json.size(), json);
}

std::string claude_plain_200_answer(std::string_view json) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       json.size(), json);
}

std::string claude_plain_502_answer(std::string_view json) {
    return fmt::format(
        "HTTP/1.1 502 Bad Gateway\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        json.size(), json);
}

std::string helper_write_json_body(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vv::helper
