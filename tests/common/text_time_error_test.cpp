#include <gtest/gtest.h>

#include "common/error.h"
#include "common/text.h"
#include "common/time.h"

using namespace vv;

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\u3000\u00a0x\u2009", "x"},   // ideographic, no-break and thin spaces
        {"\u200bx", "\u200bx"},         // zero-width space is not white space
        {"\t\r\n", ""},
        {"", ""},
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},  // 中 untouched
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

TEST(Text, Utf8Validity) {
    EXPECT_TRUE(text::is_valid_utf8("h\xc3\xa9\xef\xbf\xbd"));
    EXPECT_FALSE(text::is_valid_utf8("\xc3"));
    EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));        // overlong
    EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));    // surrogate
    EXPECT_EQ(text::lossy_utf8("a\xff"), "a\xef\xbf\xbd");
}

TEST(Text, LinesEndAtLineFeedsOnly) {
    using Lines = std::vector<std::string_view>;
    struct Case {
        std::string_view in;
        Lines out;
    } cases[] = {
        {"", Lines{}},
        {"a\r\nb", Lines{"a", "b"}},
        {"a\n\nb\n", Lines{"a", "", "b"}},
        {"a\rb\r", Lines{"a\rb\r"}},     // a lone carriage return, the last one too, stays in the line
        {"a\r\r\n", Lines{"a\r"}},       // only the one right before the line feed goes
    };
    for (const auto& c : cases) EXPECT_EQ(text::split_lines(c.in), c.out) << c.in;
}

TEST(Text, ReplaceAllGoesLeftToRightOnce) {
    struct Case {
        std::string_view in, from, to, out;
    } cases[] = {
        {"a</b</c", "</", "<\\/", "a<\\/b<\\/c"},
        {"aaa", "aa", "b", "ba"},      // occurrences do not overlap
        {"ab", "a", "aa", "aab"},      // what is put in is not searched again
        {"abc", "", "x", "abc"},       // an empty pattern changes nothing
        {"abc", "abc", "", ""},
        {"", "a", "b", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::replace_all(c.in, c.from, c.to), c.out) << c.in << " " << c.from;
}

TEST(Text, PlainWordsCannotBeReadAsOptionsOrSplit) {
    struct Case {
        std::string_view in;
        bool plain;
    } cases[] = {
        {"build-host.example_1", true}, {"-oProxyCommand=x", false}, {"", false},
        {"host name", false}, {"a;b", false}, {"$(x)", false}, {"h\xc3\xa9", false}, {"a/b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(text::is_plain_word(c.in), c.plain) << c.in;
}

TEST(Text, DecimalNumbersAreDigitsThatFitIn64Bits) {
    struct Case {
        std::string_view in;
        std::optional<std::uint64_t> out;
    } cases[] = {
        {"0", 0u},
        {"+42", 42u},
        {"007", 7u},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},   // one past the largest
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},                     // callers trim when they allow white space
        {"1.0", std::nullopt},
        {"\xd9\xa1", std::nullopt},              // a digit of another script
    };
    for (const auto& c : cases) EXPECT_EQ(text::decimal_u64(c.in), c.out) << c.in;
    // With a bound: the number may reach it, not pass it; leading zeros do not count.
    EXPECT_EQ(text::decimal_u64("65535", 65535), 65535u);
    EXPECT_EQ(text::decimal_u64("0000065535", 65535), 65535u);
    EXPECT_EQ(text::decimal_u64("65536", 65535), std::nullopt);
    EXPECT_EQ(text::decimal_u64("7", 5), std::nullopt);
    EXPECT_EQ(text::decimal_u64("0", 0), 0u);
}

TEST(Text, UnicodeLowerCase) {
    EXPECT_EQ(text::to_lower_unicode("C:\\USERS\\ÄNN\\İ"), "c:\\users\\änn\\i\u0307");
    EXPECT_EQ(text::to_lower_ascii("ÄB"), "Äb");
}

TEST(Error, ChainAndOsCode) {
    Error e = Error::os(ENOENT).context("failed to read x").context("设置读取失败");
    EXPECT_EQ(e.message(), "设置读取失败");
    EXPECT_EQ(e.first_os_code(), ENOENT);
    EXPECT_FALSE(e.os_code());
    EXPECT_EQ(e.user_text_for_tests().rfind("设置读取失败：failed to read x：", 0), 0u);
}

TEST(Time, LogFormatHasFixedWidthAndColonOffset) {
    timefmt::SystemTime t{std::chrono::milliseconds(1740816550123)};
    auto s = timefmt::format_log_local(t);
    ASSERT_EQ(s.size(), 30u) << s;
    EXPECT_EQ(s.substr(19, 4), ".123");
    EXPECT_EQ(s[27], ':');
    EXPECT_EQ(timefmt::format_rfc3339_utc_ms(t), "2025-03-01T08:09:10.123Z");
}

TEST(Time, ParseRfc3339) {
    EXPECT_EQ(timefmt::parse_rfc3339_ms("2025-03-01T08:09:10.123Z"), 1740816550123);
    EXPECT_EQ(timefmt::parse_rfc3339_ms("2025-03-01T16:09:10.123+08:00"), 1740816550123);
    EXPECT_EQ(timefmt::parse_rfc3339_ms("1970-01-01T00:00:00Z"), 0);
    for (const char* bad : {"2025-02-30T00:00:00Z", "2025-03-01T08:09:10", "2025-03-01", "x", "2025-03-01T08:09:10.Z"})
        EXPECT_FALSE(timefmt::parse_rfc3339_ms(bad)) << bad;
}
