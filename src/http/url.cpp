#include "http/url.h"

#include <unicode/uidna.h>

#include <array>
#include <vector>

#include <fmt/format.h>

namespace vv::http {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Percent-encode sets of the standard, as predicates over one byte.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo, Form };

bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case Set::C0: return false;
        case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
        case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case Set::Userinfo:
            return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
        case Set::Form:
            return !(is_alpha(char(c)) || is_digit(char(c)) || c == '*' || c == '-' || c == '.' || c == '_');
    }
    return false;
}

void encode_into(std::string& out, std::string_view in, Set set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : in) {
        if (in_set(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += char(c);
        }
    }
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += char(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// ---- hosts ---------------------------------------------------------------

using Ipv6Pieces = std::array<std::uint16_t, 8>;

// The dotted IPv4 address that ends an IPv6 address, from `p` on, as its
// last two pieces; false when it is not four decimal parts of 0 to 255.
bool ipv6_ipv4_tail(std::string_view in, size_t p, Ipv6Pieces& pieces, int& piece) {
    if (piece > 6) return false;
    int numbers_seen = 0;
    while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
            if (in[p] == '.' && numbers_seen < 4) ++p;
            else return false;
        }
        if (p >= in.size() || !is_digit(in[p])) return false;
        while (p < in.size() && is_digit(in[p])) {
            int number = in[p] - '0';
            if (ipv4_piece == -1) ipv4_piece = number;
            else if (ipv4_piece == 0) return false;
            else ipv4_piece = ipv4_piece * 10 + number;
            if (ipv4_piece > 255) return false;
            ++p;
        }
        pieces[size_t(piece)] = std::uint16_t(pieces[size_t(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
    }
    return numbers_seen == 4;
}

// The eight pieces of an IPv6 address (without its brackets), the "::" run
// filled with zeros.
std::optional<Ipv6Pieces> ipv6_pieces(std::string_view in) {
    Ipv6Pieces pieces{};
    int piece = 0;
    int compress = -1;
    size_t p = 0;
    if (p < in.size() && in[p] == ':') {
        if (in.size() < 2 || in[1] != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) return std::nullopt;
        if (in[p] == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && p < in.size() && is_hex(in[p])) {
            value = value * 16 + unsigned(hex_value(in[p]));
            ++p;
            ++length;
        }
        if (p < in.size() && in[p] == '.') {
            if (length == 0) return std::nullopt;
            if (!ipv6_ipv4_tail(in, p - size_t(length), pieces, piece)) return std::nullopt;
            break;
        } else if (p < in.size() && in[p] == ':') {
            ++p;
            if (p >= in.size()) return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        pieces[size_t(piece)] = std::uint16_t(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(pieces[size_t(piece)], pieces[size_t(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return pieces;
}

// Bracketed, in lower-case hexadecimal: the first longest run of two or more
// zero pieces becomes "::".
std::string ipv6_serialise(const Ipv6Pieces& pieces) {
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[size_t(i)] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && pieces[size_t(j)] == 0) ++j;
        if (j - i > best_len) { best = i; best_len = j - i; }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[size_t(i)] == 0) continue;
        ignore0 = false;
        if (best == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", pieces[size_t(i)]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

std::optional<std::string> parse_ipv6(std::string_view in) {
    auto pieces = ipv6_pieces(in);
    if (!pieces) return std::nullopt;
    return ipv6_serialise(*pieces);
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (radix == 16) {
            if (!is_hex(c)) return std::nullopt;
            d = hex_value(c);
        } else {
            if (!is_digit(c) || c - '0' >= radix) return std::nullopt;
            d = c - '0';
        }
        v = v * std::uint64_t(radix) + std::uint64_t(d);
        if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // large enough to fail every range check
    }
    return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid URL: IPv4 address with too many parts");
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return fail("invalid URL: invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid URL: invalid IPv4 address");
    std::uint64_t limit = 1;
    for (size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
    if (numbers.back() >= limit) return fail("invalid URL: invalid IPv4 address");
    std::uint64_t ipv4 = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

bool forbidden_host_cp(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
           c == '|';
}

bool forbidden_domain_cp(unsigned char c) { return forbidden_host_cp(c) || c < 0x20 || c == '%' || c == 0x7F; }

Result<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    std::string lowered;
    for (char c : domain) lowered += lower(c);
    if (ascii && lowered.find("xn--") == std::string::npos) return lowered;
    UErrorCode status = U_ZERO_ERROR;
    // The standard's options: nontransitional processing, CheckBidi and CheckJoiners
    // on, CheckHyphens and UseSTD3ASCIIRules off.
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) return fail("invalid URL: IDNA unavailable");
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::string out(domain.size() * 4 + 64, '\0');
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(),
                                       int32_t(out.size()), &info, &status);
    uidna_close(idna);
    // Errors about label lengths are not errors for URLs (VerifyDnsLength off).
    std::uint32_t errors = info.errors & ~std::uint32_t(UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                                        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                                        UIDNA_ERROR_HYPHEN_3_4);
    if (U_FAILURE(status) || errors != 0) return fail("invalid URL: invalid domain name");
    out.resize(size_t(n));
    if (out.empty()) return fail("invalid URL: empty host");
    return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return fail("invalid URL: unterminated IPv6 address");
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return fail("invalid URL: invalid IPv6 address");
        return *v6;
    }
    if (!special) {
        for (unsigned char c : input)
            if (forbidden_host_cp(c)) return fail("invalid URL: forbidden host code point");
        std::string out;
        encode_into(out, input, Set::C0);
        return out;
    }
    std::string domain = percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    for (unsigned char c : *ascii)
        if (forbidden_domain_cp(c)) return fail("invalid URL: forbidden host code point");
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ---- paths ---------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Parses a path (for URLs with hierarchical paths) into its serialised form.
std::string parse_path(std::string_view in, bool special) {
    std::vector<std::string> segments;
    size_t start = 0;
    auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
    if (!in.empty() && is_sep(in[0])) start = 1;
    else if (in.empty() && !special) return "";
    for (size_t i = start; i <= in.size(); ++i) {
        if (i == in.size() || is_sep(in[i])) {
            std::string_view seg = in.substr(start, i - start);
            bool last = i == in.size();
            if (double_dot(seg)) {
                if (!segments.empty()) segments.pop_back();
                if (last) segments.emplace_back();
            } else if (single_dot(seg)) {
                if (last) segments.emplace_back();
            } else {
                std::string enc;
                encode_into(enc, seg, Set::Path);
                segments.push_back(std::move(enc));
            }
            start = i + 1;
        }
    }
    std::string out;
    for (auto& s : segments) {
        out += '/';
        out += s;
    }
    if (out.empty() && special) out = "/";
    return out;
}

// ---- the parse's phases --------------------------------------------------

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string input_cleaned(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string in;
    in.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') in += c;
    return in;
}

// The scheme (lower case) before the first ':'; `rest` is what follows the colon.
Result<std::string> scheme_take(std::string_view in, std::string_view& rest) {
    if (in.empty() || !is_alpha(in[0])) return fail("invalid URL: relative URL without a base");
    std::string scheme;
    size_t p = 0;
    while (p < in.size() && (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) {
        scheme += lower(in[p]);
        ++p;
    }
    if (p >= in.size() || in[p] != ':') return fail("invalid URL: relative URL without a base");
    rest = in.substr(p + 1);
    return scheme;
}

bool is_path_separator(char c, bool special) { return c == '/' || (special && c == '\\'); }

// Removes the slashes that open an authority and says whether one follows:
// "file" takes exactly two, other special schemes any number, the rest "//".
bool authority_opens(std::string_view& rest, std::string_view scheme, bool special) {
    if (scheme == "file") {
        if (rest.size() < 2 || !is_path_separator(rest[0], true) || !is_path_separator(rest[1], true)) return false;
        rest.remove_prefix(2);
        return true;
    }
    if (special) {
        while (!rest.empty() && is_path_separator(rest.front(), true)) rest.remove_prefix(1);
        return true;
    }
    if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') return false;
    rest.remove_prefix(2);
    return true;
}

// The text before the first separator, '?' or '#', removed from `rest`.
std::string_view authority_take(std::string_view& rest, bool special) {
    size_t end = 0;
    while (end < rest.size() && !is_path_separator(rest[end], special) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    return authority;
}

// A port's digits; none for the scheme's default port.
Result<std::optional<std::uint16_t>> port_parse(std::string_view digits, std::string_view scheme) {
    std::uint32_t port = 0;
    for (char c : digits) {
        if (!is_digit(c)) return fail("invalid URL: invalid port");
        port = port * 10 + std::uint32_t(c - '0');
        if (port > 65535) return fail("invalid URL: port out of range");
    }
    if (default_port(scheme) == std::uint16_t(port)) return std::optional<std::uint16_t>{};
    return std::optional<std::uint16_t>{std::uint16_t(port)};
}

struct Authority {
    std::string username, password, host;
    std::optional<std::uint16_t> port;
};

// userinfo "@" host ":" port, for every scheme but "file".
Result<Authority> authority_parse(std::string_view authority, std::string_view scheme, bool special) {
    Authority a;
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        size_t colon = userinfo.find(':');
        encode_into(a.username, userinfo.substr(0, colon), Set::Userinfo);
        if (colon != std::string_view::npos) encode_into(a.password, userinfo.substr(colon + 1), Set::Userinfo);
    }
    // The port follows the first colon outside brackets.
    std::string_view hostpart = authority;
    std::optional<std::string_view> portpart;
    bool in_brackets = false;
    for (size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        else if (authority[i] == ']') in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) {
            hostpart = authority.substr(0, i);
            portpart = authority.substr(i + 1);
            break;
        }
    }
    if (hostpart.empty()) {
        if (special || at != std::string_view::npos || portpart) return fail("invalid URL: empty host");
    } else {
        auto host = parse_host(hostpart, special);
        if (!host) return fail(host.error());
        a.host = std::move(*host);
    }
    if (portpart && !portpart->empty()) {
        auto port = port_parse(*portpart, scheme);
        if (!port) return fail(port.error());
        a.port = *port;
    }
    return a;
}

// A "file" URL's host: "localhost" is the empty host.
Result<std::string> file_host_parse(std::string_view authority) {
    if (authority.empty()) return std::string();
    auto host = parse_host(authority, true);
    if (!host) return fail(host.error());
    return *host == "localhost" ? std::string() : std::move(*host);
}

// The text before the first '?' or '#', removed from `rest`.
std::string_view path_take(std::string_view& rest) {
    size_t end = 0;
    while (end < rest.size() && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view path = rest.substr(0, end);
    rest.remove_prefix(end);
    return path;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special() const { return special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

Result<Url> Url::parse(std::string_view raw) {
    const std::string in = input_cleaned(raw);
    Url u;
    std::string_view rest;
    auto scheme = scheme_take(in, rest);
    if (!scheme) return fail(scheme.error());
    u.scheme_ = std::move(*scheme);
    const bool special = special_scheme(u.scheme_);

    const bool has_authority = authority_opens(rest, u.scheme_, special);
    if (has_authority) {
        std::string_view authority = authority_take(rest, special);
        if (u.scheme_ == "file") {
            auto host = file_host_parse(authority);
            if (!host) return fail(host.error());
            u.host_ = std::move(*host);
        } else {
            auto a = authority_parse(authority, u.scheme_, special);
            if (!a) return fail(a.error());
            u.username_ = std::move(a->username);
            u.password_ = std::move(a->password);
            u.host_ = std::move(a->host);
            u.port_ = a->port;
        }
        u.has_host_ = true;
    }

    std::string_view path = path_take(rest);
    if (!special && !has_authority && (path.empty() || path[0] != '/')) {
        u.opaque_path_ = true;
        encode_into(u.path_, path, Set::C0);
    } else {
        u.path_ = parse_path(path, special);
    }
    if (!rest.empty() && rest[0] == '?') {
        size_t hash = rest.find('#');
        std::string_view q = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
        u.query_.emplace();
        encode_into(*u.query_, q, special ? Set::SpecialQuery : Set::Query);
        rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
    }
    if (!rest.empty() && rest[0] == '#') {
        u.fragment_.emplace();
        encode_into(*u.fragment_, rest.substr(1), Set::Fragment);
    }
    return u;
}

void Url::set_path(std::string_view path) {
    if (opaque_path_) return;
    path_ = parse_path(path, is_special());
    if (!is_special() && !path_.empty() && path_[0] != '/') path_ = "/" + path_;
}

void Url::set_query(std::optional<std::string_view> query) {
    if (!query) {
        query_.reset();
        return;
    }
    if (!query->empty() && query->front() == '?') query->remove_prefix(1);
    query_.emplace();
    encode_into(*query_, *query, is_special() ? Set::SpecialQuery : Set::Query);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
    if (!fragment) {
        fragment_.reset();
        return;
    }
    if (!fragment->empty() && fragment->front() == '#') fragment->remove_prefix(1);
    fragment_.emplace();
    encode_into(*fragment_, *fragment, Set::Fragment);
}

std::string Url::host_with_port() const {
    if (port_) return fmt::format("{}:{}", host_, *port_);
    return host_;
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (has_host_) {
        out += "//";
        if (has_credentials()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += "@";
        }
        out += host_with_port();
    } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
        out += "/.";
    }
    out += path_;
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp")
        return scheme_ + "://" + host_with_port();
    return "null";
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == ' ') out += '+';
        else encode_into(out, std::string_view(reinterpret_cast<const char*>(&c), 1), Set::Form);
    }
    return out;
}

}  // namespace vv::http
