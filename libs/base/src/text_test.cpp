/*
 * Checks the lossy decoder and the validator against a table of cases, and the space, decimal,
 * escape and hex helpers.
 */
#include "talvane/text.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace talvane::text;

namespace {

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string decoded;
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// In four_byte_cut_twice, F0 9F 8E is cut by the next lead, a three-byte subpart, and F0 9F by the
// end of input, so two replacements.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

class DecodeUtf8 : public testing::TestWithParam<DecodeCase> {};

// Input is valid exactly when decoding leaves it unchanged, so one table drives both functions.
TEST_P(DecodeUtf8, ReplacesEachMaximalSubpart) {
    EXPECT_EQ(decode_utf8_lossy(GetParam().bytes), GetParam().decoded);
    // E.g. above_max: after F4 only 80..8F may follow, so 90 ends a one-byte subpart, and 90, 80,
    // 80 are each lone continuations: four replacements in all.
    EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().bytes == GetParam().decoded);
}

// The cases of the Unicode "U+FFFD substitution of maximal subparts" table and WHATWG's decoder.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeUtf8, testing::Values(
    DecodeCase{"ascii", "plain text", "plain text"},
    DecodeCase{"multibyte", "\xC3\xA9\xE2\x9A\xA1\xF0\x9F\x8E\xAF", "\xC3\xA9\xE2\x9A\xA1\xF0\x9F\x8E\xAF"},
    DecodeCase{"lone_ff", "a\xFF" "b", "a" + R + "b"},
    DecodeCase{"truncated_three_byte", "\xE2\x9A", R},
    DecodeCase{"truncated_then_ascii", "\xE2\x9A" "A", R + "A"},
    DecodeCase{"overlong_two_byte", "\xC0\xAF", R + R},
    DecodeCase{"overlong_three_byte", "\xE0\x80\xAF", R + R + R},
    DecodeCase{"surrogate", "\xED\xA0\x80", R + R + R},
    DecodeCase{"above_max", "\xF4\x90\x80\x80", R + R + R + R},
    DecodeCase{"lone_continuations", "\x80\x80", R + R},
    DecodeCase{"four_byte_cut_twice", "\xF0\x9F\x8E" "\xF0\x9F", R + R},
    DecodeCase{"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnicodeSpace, TrimsAndSplitsBeyondAscii) {
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
    EXPECT_EQ(trim_space(" \t" + nbsp + "value" + ideographic + "\r "), "value");
    EXPECT_EQ(trim_space("   "), "");
    // The pieces break at a no-break space and a vertical tab, and the two spaces before extra
    // count as one break, giving four pieces.
    const std::string line = "GET" + nbsp + "/x\x0B" "HTTP/1.1  extra";
    const auto pieces = split_space(line);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0], "GET");
    EXPECT_EQ(pieces[1], "/x");
    EXPECT_EQ(pieces[2], "HTTP/1.1");
    EXPECT_TRUE(split_space(" \t ").empty());
}

TEST(ParseU64, AcceptsOptionalPlusAndDigitsOnly) {
    EXPECT_EQ(parse_u64("7"), 7u);
    EXPECT_EQ(parse_u64("+7"), 7u);
    EXPECT_EQ(parse_u64("0003"), 3u);
    // The largest uint64 is accepted; one more overflows.
    EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
    EXPECT_FALSE(parse_u64("18446744073709551616"));
    EXPECT_FALSE(parse_u64(""));
    EXPECT_FALSE(parse_u64("+"));
    EXPECT_FALSE(parse_u64("-1"));
    EXPECT_FALSE(parse_u64("++1"));
    EXPECT_FALSE(parse_u64(" 1"));
    EXPECT_FALSE(parse_u64("1a"));
}

TEST(EscapeControls, WritesTerminalControlsAsHexAndKeepsTheRest) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"plain /path?q=1", "plain /path?q=1"},
        {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {std::string_view("a\0b\tc\r\nd\x7f", 9), "a\\x00b\\x09c\\x0d\\x0ad\\x7f"},
        {"csi \xc2\x9b" "2J nel \xc2\x85", "csi \\xc2\\x9b2J nel \\xc2\\x85"},
        {"kept: \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80", "kept: \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80"},
        {"ends in \xc2", "ends in \xc2"},
    };
    // The C1 cases escape both bytes of C2 9B and C2 85, while C2 A0 and a lone C2 at the end are
    // kept.
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

TEST(Hex, RoundTripsAndRejectsBadDigits) {
    EXPECT_EQ(to_hex(std::string("\x00\xAB\xff", 3)), "00abff");
    // Upper- and lower-case digits decode alike; only the output of to_hex is fixed to lower case.
    EXPECT_EQ(from_hex("00ABff"), std::string("\x00\xAB\xff", 3));
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_FALSE(from_hex("zz"));
    // One-, two- and three-byte sequences each count once.
    EXPECT_EQ(count_code_points("a\xC3\xA9\xE2\x9A\xA1"), 3u);
}

}  // namespace
