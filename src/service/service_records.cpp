#include "service/service_records.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include <fmt/format.h>
#include <cmath>

#include "common/json.h"
#include "common/json_reader.h"

namespace vv::service {

namespace {

using json::Field;

constexpr std::string_view kProtocolNames[] = {"responses", "chatCompletions"};

Status read_protocol(const Json& v, RelayProtocol& out) {
    auto idx = json::read_variant(v, kProtocolNames);
    if (!idx) return std::unexpected(idx.error());
    out = *idx == 0 ? RelayProtocol::Responses : RelayProtocol::ChatCompletions;
    return {};
}

// A text that reads null as the empty text.
Status read_text_or_null(const Json& v, std::string& out) {
    if (v.is_null()) {
        out.clear();
        return {};
    }
    return json::read_value(v, out);
}

// Like json::read_record, with second key names for some fields: a field met
// under both of its names is a duplicate of its first name.
Status read_record_with_aliases(const Json& v, std::string_view name, std::span<const Field> fields,
                                std::span<const std::pair<std::string_view, std::size_t>> aliases,
                                const std::function<Status(std::size_t, const Json&)>& read_field) {
    if (!v.is_object()) return json::read_record(v, name, fields, read_field);
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.items()) {
        std::optional<std::size_t> idx = json::field_index(fields, key);
        if (!idx)
            for (const auto& [alias, i] : aliases)
                if (alias == key) idx = i;
        if (!idx) continue;
        if (seen[*idx]) return std::unexpected(json::duplicate_field(fields[*idx].key));
        seen[*idx] = true;
        if (auto st = read_field(*idx, value); !st) return st;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return std::unexpected(json::missing_field(fields[i].key));
    return {};
}

// Records whose optional fields must all be present in the array form.
Status require_positional_length(const Json& v, std::size_t count, std::string_view name) {
    if (v.is_array() && v.size() < count)
        return std::unexpected(json::invalid_length(v.size(), fmt::format("struct {} with {} elements", name, count)));
    return {};
}

// Shortest round-trip digits of a double, written as the JSON writer does:
// plain notation with a fraction digit in [1e-5, 1e16), exponent form elsewhere.
std::string float_text(double d) {
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    bool negative = s.front() == '-';
    if (negative) s.erase(0, 1);
    size_t e = s.find('e');
    std::string digits = s.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    int exponent = std::stoi(s.substr(e + 1));
    std::string out = negative ? "-" : "";
    double mag = std::fabs(d);
    if (mag >= 1e-5 && mag < 1e16) {
        if (exponent >= 0) {
            std::string intpart = digits.substr(0, std::min<size_t>(digits.size(), size_t(exponent) + 1));
            intpart.append(size_t(exponent) + 1 - intpart.size(), '0');
            std::string frac = digits.size() > size_t(exponent) + 1 ? digits.substr(size_t(exponent) + 1) : "0";
            out += intpart + "." + frac;
        } else {
            out += "0." + std::string(size_t(-exponent - 1), '0') + digits;
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += fmt::format("e{}{}", exponent < 0 ? "-" : "+", std::abs(exponent));
    }
    return out;
}

}  // namespace

Result<std::string> desktop_user_id_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_float()) return float_text(v.get<double>());
    return fail("用户 ID 必须是字符串或数字");
}

// ---- record readers (found by argument-dependent lookup) ------------------------

Status read_json(const Json& v, ApiError& e) {
    static constexpr Field fields[] = {{"message", false}};
    return json::read_record(v, "ApiError", fields, [&](std::size_t, const Json& f) { return json::read_value(f, e.message); });
}

Status read_json(const Json& v, DesktopUser& u) {
    static constexpr Field fields[] = {{"id", true}, {"name", false}, {"email", false}, {"avatar", false}};
    return json::read_record(v, "DesktopUser", fields, [&](std::size_t i, const Json& f) -> Status {
        switch (i) {
            case 0: {
                auto id = desktop_user_id_text(f);
                if (!id) return std::unexpected(id.error());
                u.id = std::move(*id);
                return {};
            }
            case 1: return read_text_or_null(f, u.name);
            case 2: return read_text_or_null(f, u.email);
            default: return read_text_or_null(f, u.avatar);
        }
    });
}

Status read_json(const Json& v, DesktopApiKeyOption& k) {
    static constexpr Field fields[] = {
        {"id", true}, {"name", true}, {"masked", true}, {"isDefault", true}, {"localId", false}};
    return json::read_record(v, "DesktopApiKeyOption", fields, [&](std::size_t i, const Json& f) -> Status {
        switch (i) {
            case 0: return json::read_value(f, k.id);
            case 1: return json::read_value(f, k.name);
            case 2: return json::read_value(f, k.masked);
            case 3: return json::read_value(f, k.isDefault);
            default: return json::read_value(f, k.localId);
        }
    });
}

Status read_json(const Json& v, DesktopGateway& g) {
    static constexpr Field fields[] = {{"baseUrl", true}, {"protocol", true}, {"model", true}, {"models", true}};
    return json::read_record(v, "DesktopGateway", fields, [&](std::size_t i, const Json& f) -> Status {
        switch (i) {
            case 0: return json::read_value(f, g.baseUrl);
            case 1: return read_protocol(f, g.protocol);
            case 2: return json::read_value(f, g.model);
            default: return json::read_value(f, g.models);
        }
    });
}

Status read_json(const Json& v, DesktopCredential& c) {
    static constexpr Field fields[] = {{"apiKey", true}, {"baseUrl", true}, {"protocol", false},
                                       {"model", false}, {"models", false}, {"modelContextWindows", false}};
    static constexpr std::pair<std::string_view, std::size_t> aliases[] = {{"api_key", 0}, {"base_url", 1}};
    return read_record_with_aliases(v, "DesktopCredential", fields, aliases, [&](std::size_t i, const Json& f) -> Status {
        switch (i) {
            case 0: return json::read_value(f, c.apiKey);
            case 1: return json::read_value(f, c.baseUrl);
            case 2: return read_protocol(f, c.protocol);
            case 3: return json::read_value(f, c.model);
            case 4: return json::read_value(f, c.models);
            default: return json::read_value(f, c.modelContextWindows);
        }
    });
}

Status read_json(const Json& v, DesktopBootstrap& b) {
    static constexpr Field fields[] = {{"user", true}, {"credential", true}};
    return json::read_record(v, "DesktopBootstrap", fields, [&](std::size_t i, const Json& f) -> Status {
        return i == 0 ? json::read_value(f, b.user) : json::read_value(f, b.credential);
    });
}

Status read_json(const Json& v, DesktopBootstrapOptions& o) {
    static constexpr Field fields[] = {
        {"user", true}, {"apiKeys", true}, {"recommendedApiKeyId", false}, {"gateway", true}};
    if (auto st = require_positional_length(v, 4, "DesktopBootstrapOptions"); !st) return st;
    return json::read_record(v, "DesktopBootstrapOptions", fields, [&](std::size_t i, const Json& f) -> Status {
        switch (i) {
            case 0: return json::read_value(f, o.user);
            case 1: return json::read_value(f, o.apiKeys);
            case 2: return json::read_value(f, o.recommendedApiKeyId);
            default: return json::read_value(f, o.gateway);
        }
    });
}

template <class T>
Status read_json(const Json& v, ApiEnvelope<T>& e) {
    static constexpr Field fields[] = {{"success", false}, {"data", false}, {"error", false}};
    if (auto st = require_positional_length(v, 3, "ApiEnvelope"); !st) return st;
    return json::read_record(v, "ApiEnvelope", fields, [&](std::size_t i, const Json& f) -> Status {
        switch (i) {
            case 0: return json::read_value(f, e.success);
            case 1: return json::read_value(f, e.data);
            default: return json::read_value(f, e.error);
        }
    });
}

namespace {

template <class T>
Result<ApiEnvelope<T>> read_envelope(std::string_view body) {
    auto doc = json::parse_keeping_duplicates(body);
    if (!doc) return std::unexpected(doc.error());
    ApiEnvelope<T> e;
    if (auto st = read_json(*doc, e); !st) return std::unexpected(st.error());
    return e;
}

}  // namespace

Result<ApiEnvelope<DesktopBootstrap>> read_bootstrap_envelope(std::string_view body) {
    return read_envelope<DesktopBootstrap>(body);
}

Result<ApiEnvelope<DesktopBootstrapOptions>> read_bootstrap_options_envelope(std::string_view body) {
    return read_envelope<DesktopBootstrapOptions>(body);
}

}  // namespace vv::service
