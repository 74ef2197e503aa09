#pragma once
// URLs by the browser's rules (the WHATWG URL Standard, absolute URLs only):
// scheme and domain lower-cased, IPv4 hosts in canonical dotted form, IPv6
// hosts compressed, default ports dropped, dot segments resolved, and the
// standard percent-encoding of each component. Node's URL class agrees with it
// on every case the tests list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vv::http {

class Url {
public:
    // Parses an absolute URL; fails with the parser's reason ("invalid URL: ...").
    static Result<Url> parse(std::string_view text);

    const std::string& scheme() const { return scheme_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    bool has_credentials() const { return !username_.empty() || !password_.empty(); }
    // The serialised host ("example.com", "127.0.0.1", "[::1]"); empty when the URL has none.
    const std::string& host() const { return host_; }
    bool has_host() const { return has_host_; }
    // The explicit port, none when absent or equal to the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    // The port to connect to: the explicit one, else the scheme's default.
    std::optional<std::uint16_t> port_or_default() const;
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    bool is_special() const;

    // Replaces the path as the URL's path setter does (percent-encoding, dot segments).
    void set_path(std::string_view path);
    // Replaces the query (without the leading "?"); none removes it.
    void set_query(std::optional<std::string_view> query);
    void set_fragment(std::optional<std::string_view> fragment);
    // Host as the browser serialises it for an origin, with the port only when not default.
    std::string host_with_port() const;

    // The whole URL.
    std::string href() const;
    // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" otherwise.
    std::string origin() const;

private:
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::string host_;
    bool has_host_ = false;
    std::optional<std::uint16_t> port_;
    std::string path_;
    bool opaque_path_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Percent-encodes with the set application/x-www-form-urlencoded uses.
std::string form_urlencode(std::string_view text);

}  // namespace vv::http
