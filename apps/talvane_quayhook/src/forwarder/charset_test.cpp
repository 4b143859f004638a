/*
 * Tests decode_response_text through parameterised gtest suites and a few plain tests.
 * DecodeResponseText rows pair raw bytes and an optional Content-Type with the exact UTF-8
 * expected, grouped into label parsing, byte-order marks, UTF-16 and malformed or special input.
 * EveryEncoding decodes one sample per encoding, reached through one of its label spellings. The
 * plain tests check label case and space handling, well-formed output for arbitrary bytes, bodies
 * longer than one decoding chunk, and UTF-8 passing through unchanged.
 */
#include "forwarder/charset.hpp"

#include "talvane/text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>

namespace talvane::quayhook {
namespace {

// Expected outputs are written as UTF-8 byte strings, so U+FFFD is spelled as its three bytes for
// concatenation into cases.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
const std::string CYRILLIC_A = "\xD0\x90";  // U+0410, not the Latin letter
const std::string GREEK_ALPHA = "\xCE\x91";  // U+0391

// name doubles as the gtest case name, so it must be unique within its suite and use only letters,
// digits and underscores. An empty content_type means no header at all.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::optional<std::string> content_type;
    std::string text;
};
// Lets gtest print a failing parameter by its name instead of dumping the raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeResponseText : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeResponseText, DecodesAsBrowsersDo) {
    const auto& c = GetParam();
    // Converts to the string_view optional the function takes. The view points into the
    // parameter's own string, which outlives the call.
    const std::optional<std::string_view> content_type =
        c.content_type ? std::optional<std::string_view>(*c.content_type) : std::nullopt;
    EXPECT_EQ(decode_response_text(c.bytes, content_type), c.text);
}

// Shared name generator for the four DecodeResponseText instantiations; it simply returns each
// case's name field.
auto case_name = [](const auto& info) { return std::string(info.param.name); };

// How the label is found in the Content-Type value and what it resolves to.
INSTANTIATE_TEST_SUITE_P(Labels, DecodeResponseText, testing::Values(
    DecodeCase{"iso_8859_1", "caf\xE9", "text/plain; charset=ISO-8859-1", "café"},
    DecodeCase{"same_byte_under_utf8", "caf\xE9", "text/plain; charset=utf-8", "caf" + R},
    DecodeCase{"no_content_type", "caf\xE9", std::nullopt, "caf" + R},
    DecodeCase{"no_charset", "caf\xC3\xA9", "application/json", "café"},
    DecodeCase{"latin1", "\xE9", "text/plain; charset=latin1", "é"},
    // "ascii" and "us-ascii" mean windows-1252, so 0x80 is the euro sign, not an error.
    DecodeCase{"ascii", "\x80", "text/plain; charset=ascii", "€"},
    DecodeCase{"us_ascii_upper_case", "\x93hi\x94", "text/plain; charset=US-ASCII", "“hi”"},
    DecodeCase{"quoted", "\xE9", "text/html; charset=\"ISO-8859-1\"", "é"},
    DecodeCase{"upper_case_parameter_name", "\xE9", "text/html; CHARSET=latin1", "é"},
    DecodeCase{"label_padded", "\xE9", "text/html;charset= \tlatin1 ", "é"},
    DecodeCase{"after_other_parameters", "\xE9", "multipart/mixed; boundary=xyz; charset=latin1", "é"},
    DecodeCase{"semicolon_inside_quotes", "\xE9", "text/plain; a=\"x;charset=utf-8\"; charset=latin1", "é"},
    DecodeCase{"first_charset_wins", "\xE9", "text/plain; charset=latin1; charset=utf-8", "é"},
    DecodeCase{"unknown_label_is_utf8", "caf\xC3\xA9\xE9", "text/plain; charset=klingon", "café" + R},
    DecodeCase{"empty_label_is_utf8", "\xC3\xA9", "text/plain; charset=", "é"},
    DecodeCase{"charset_without_mime_type", "\xE9", "; charset=latin1", "é"},
    DecodeCase{"utf8_alias", "\xC3\xA9", "text/plain; charset=unicode-1-1-utf-8", "é"}),
    case_name);

// A byte-order mark decides over the label and is not part of the text.
INSTANTIATE_TEST_SUITE_P(ByteOrderMarks, DecodeResponseText, testing::Values(
    DecodeCase{"utf16le_over_latin1", std::string("\xFF\xFEh\0i\0", 6), "text/plain; charset=latin1", "hi"},
    DecodeCase{"utf16be_over_latin1", std::string("\xFE\xFF\0h\0i", 6), "text/plain; charset=latin1", "hi"},
    DecodeCase{"utf8_over_latin1", "\xEF\xBB\xBF" "caf\xC3\xA9", "text/plain; charset=latin1", "café"},
    DecodeCase{"utf8_stripped", "\xEF\xBB\xBF{}", std::nullopt, "{}"},
    DecodeCase{"utf8_over_replacement", "\xEF\xBB\xBFok", "text/plain; charset=iso-2022-kr", "ok"},
    DecodeCase{"only_a_mark", "\xFF\xFE", std::nullopt, ""}),
    case_name);

// UTF-16 without a mark, and the label spellings that mean it.
INSTANTIATE_TEST_SUITE_P(Utf16, DecodeResponseText, testing::Values(
    DecodeCase{"le_label", std::string("h\0\xE9\0", 4), "text/plain; charset=utf-16le", "hé"},
    DecodeCase{"utf16_means_le", std::string("h\0i\0", 4), "text/plain; charset=utf-16", "hi"},
    DecodeCase{"be_label", std::string("\0h\0\xE9", 4), "text/plain; charset=UTF-16BE", "hé"},
    DecodeCase{"surrogate_pair", std::string("\x3D\xD8\x00\xDE", 4), "text/plain; charset=utf-16le", "😀"},
    DecodeCase{"lone_trail", std::string("\x00\xDCh\0", 4), "text/plain; charset=utf-16le", R + "h"},
    DecodeCase{"lead_then_letter", std::string("\x3D\xD8h\0", 4), "text/plain; charset=utf-16le", R + "h"},
    DecodeCase{"lead_then_lead_then_trail", std::string("\x3D\xD8\x3D\xD8\x00\xDE", 6), "text/plain; charset=utf-16le", R + "😀"},
    DecodeCase{"dangling_lead", std::string("h\0\x3D\xD8", 4), "text/plain; charset=utf-16le", "h" + R},
    DecodeCase{"odd_last_byte", std::string("h\0i", 3), "text/plain; charset=utf-16le", "h" + R},
    DecodeCase{"dangling_lead_and_odd_byte", std::string("\x3D\xD8h", 3), "text/plain; charset=utf-16le", R}),
    case_name);

// Malformed input in legacy encodings is U+FFFD, never ICU's SUB character, and the special encodings.
INSTANTIATE_TEST_SUITE_P(Special, DecodeResponseText, testing::Values(
    DecodeCase{"shift_jis", "\x82\xA0\xB1", "text/plain; charset=Shift_JIS", "あｱ"},
    DecodeCase{"shift_jis_truncated", "a\x82", "text/plain; charset=shift_jis", "a" + R},
    DecodeCase{"shift_jis_bad_lead", "\xA0x", "text/plain; charset=sjis", R + "x"},
    // An unmapped pair with an ASCII second byte keeps that byte, as browsers do.
    DecodeCase{"shift_jis_unmapped_ascii_trail", "\x82\x41", "text/plain; charset=shift_jis", R + "A"},
    DecodeCase{"gbk", "\xD6\xD0\xCE\xC4", "text/plain; charset=gbk", "中文"},
    DecodeCase{"gbk_euro", "\x80", "text/plain; charset=gbk", "€"},
    DecodeCase{"gbk_truncated", "\xD6", "text/plain; charset=gb2312", R},
    DecodeCase{"gb18030_four_bytes", "\x94\x39\xFC\x36", "text/plain; charset=gb18030", "😀"},
    DecodeCase{"gb18030_truncated_four_bytes", "\x81\x30", "text/plain; charset=gb18030", R},
    DecodeCase{"euc_kr_truncated", "\xB0\xA1\xB0", "text/plain; charset=euc-kr", "가" + R},
    DecodeCase{"big5_truncated", "\xA4", "text/plain; charset=big5", R},
    DecodeCase{"windows_1253_unassigned", "\xD2", "text/plain; charset=windows-1253", R},
    DecodeCase{"iso_8859_8_unassigned", "\xA1", "text/plain; charset=iso-8859-8", R},
    DecodeCase{"x_user_defined", "a\x80\xFF", "text/plain; charset=x-user-defined", "a\xEF\x9E\x80\xEF\x9F\xBF"},
    DecodeCase{"replacement", "anything at all", "text/plain; charset=hz-gb-2312", R},
    DecodeCase{"replacement_empty", "", "text/plain; charset=replacement", ""}),
    case_name);

// label is fed verbatim into the header, so each row also checks that its particular spelling is
// in the table.
struct EncodingCase {
    const char* label;
    std::string bytes;
    std::string text;
};
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.label; }

class EveryEncoding : public testing::TestWithParam<EncodingCase> {};

// One row for each encoding the label table can name, so a wrong converter name shows.
TEST_P(EveryEncoding, DecodesItsSample) {
    const auto& c = GetParam();
    // Builds the header by plain concatenation, so a label with spaces or quotes would be parsed
    // as such.
    EXPECT_EQ(decode_response_text(c.bytes, "text/plain; charset=" + std::string(c.label)), c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, EveryEncoding, testing::Values(
    EncodingCase{"utf8", "\xC3\xA9", "é"},
    EncodingCase{"cp866", "\x80", CYRILLIC_A},
    EncodingCase{"latin2", "\xA1", "Ą"},
    EncodingCase{"iso-8859-3", "\xA1", "Ħ"},
    EncodingCase{"iso_8859-4:1988", "\xA2", "ĸ"},
    EncodingCase{"cyrillic", "\xB0", CYRILLIC_A},
    EncodingCase{"arabic", "\xC7", "ا"},
    EncodingCase{"greek", "\xC1", GREEK_ALPHA},
    EncodingCase{"hebrew", "\xE0", "א"},
    EncodingCase{"logical", "\xE0", "א"},
    EncodingCase{"latin6", "\xBF", "ŋ"},
    EncodingCase{"iso885913", "\xA1", "”"},
    EncodingCase{"iso8859-14", "\xA1", "Ḃ"},
    EncodingCase{"l9", "\xA4", "€"},
    EncodingCase{"iso-8859-16", "\xAA\xDE", "ȘȚ"},
    EncodingCase{"koi8", "\xC1", "а"},
    EncodingCase{"koi8-u", "\xA4", "є"},
    EncodingCase{"mac", "\x8E", "é"},
    EncodingCase{"tis-620", "\xA1", "ก"},
    EncodingCase{"cp1250", "\x8A", "Š"},
    EncodingCase{"x-cp1251", "\xC0", CYRILLIC_A},
    EncodingCase{"windows-1252", "\x80\x81", "€\xC2\x81"},
    EncodingCase{"windows-1253", "\xC1", GREEK_ALPHA},
    EncodingCase{"latin5", "\xD0", "Ğ"},
    EncodingCase{"windows-1255", "\xE0", "א"},
    EncodingCase{"cp1256", "\xC7", "ا"},
    EncodingCase{"windows-1257", "\xC0", "Ą"},
    EncodingCase{"cp1258", "\xC3", "Ă"},
    EncodingCase{"x-mac-ukrainian", "\x80", CYRILLIC_A},
    EncodingCase{"chinese", "\xD6\xD0", "中"},
    EncodingCase{"gb18030", "\xD6\xD0", "中"},
    EncodingCase{"big5-hkscs", "\xA4\xA4", "中"},
    EncodingCase{"x-euc-jp", "\xA4\xA2", "あ"},
    EncodingCase{"csiso2022jp", "\x1B$B$\"\x1B(Bok", "あok"},
    EncodingCase{"windows-31j", "\x82\xA0", "あ"},
    EncodingCase{"ks_c_5601-1987", "\xB0\xA1", "가"},
    EncodingCase{"iso-2022-cn", "x", R},
    EncodingCase{"unicodefffe", std::string("\0h", 2), "h"},
    EncodingCase{"csunicode", std::string("h\0", 2), "h"},
    EncodingCase{"x-user-defined", "\x80", "\xEF\x9E\x80"}),
    [](const auto& info) {
        // gtest names may hold only letters, digits and underscores, so other characters become
        // "_": "iso_8859-4:1988" becomes "iso_8859_4_1988".
        std::string name = info.param.label;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(DecodeResponseText, LabelIsMatchedIgnoringCaseAndAsciiSpace) {
    // The spaces sit inside quotes, so they survive parameter parsing and are removed only when
    // the label itself is trimmed.
    EXPECT_EQ(decode_response_text("\x82\xA0", "text/plain; charset=\" SHIFT_JIS\t\""), "あ");
    EXPECT_EQ(decode_response_text("\xE9", "text/plain; charset=LaTiN1"), "é");
}

// Whatever the bytes, every decoder yields well-formed UTF-8.
TEST(DecodeResponseText, AnyBytesGiveValidUtf8) {
    // All 256 byte values once, in order, which is an even length of 256.
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
    // High bytes in pairs and runs reach the multi-byte decoders' lead/trail paths.
    std::string pairs;
    // Each step adds a high byte, then a byte below 0x80, then another high byte. For b = 0x80
    // that is 0x80, 0x7F (the low byte of 0x17F) and 0xD5. There are 43 steps, 129 bytes in all.
    for (int b = 0x80; b < 256; b += 3) {
        pairs.push_back(static_cast<char>(b));
        pairs.push_back(static_cast<char>(0x1FF - b));
        pairs.push_back(static_cast<char>(b ^ 0x55));
    }
    for (const char* label : {"utf-8", "ibm866", "iso-8859-2", "iso-8859-16", "koi8-u", "windows-874", "windows-1252",
                              "x-mac-cyrillic", "gbk", "gb18030", "big5", "euc-jp", "iso-2022-jp", "shift_jis",
                              "euc-kr", "utf-16be", "utf-16le", "x-user-defined", "replacement"}) {
        const std::string content_type = std::string("text/plain; charset=") + label;
        // Dropping the first byte shifts the two-byte alignment seen by the UTF-16 decoders and
        // flips each input between even and odd length (256/255 and 129/128).
        for (const auto& input : {every_byte, pairs, every_byte.substr(1), pairs.substr(1)}) {
            const std::string text = decode_response_text(input, content_type);
            EXPECT_TRUE(talvane::text::is_valid_utf8(text)) << label;
            // No input is empty, so each decoder must produce something, even replacement, which
            // gives one U+FFFD.
            EXPECT_FALSE(text.empty()) << label;
        }
    }
}

// A long body crosses the decoder's internal chunks; a surrogate pair that straddles one stays whole.
TEST(DecodeResponseText, LongLegacyBodyStaysWhole) {
    std::string bytes = "a";
    std::string expected = "a";
    // Each pass adds three UTF-16 units inside ICU: two for the emoji and one for the Han
    // character. The 15001 units in total span several 4096-unit chunks.
    for (int i = 0; i < 5000; ++i) {
        bytes += "\x94\x39\xFC\x36";  // U+1F600, two UTF-16 units inside the decoder
        expected += "😀";
        bytes += "\xD6\xD0";
        expected += "中";
    }
    EXPECT_EQ(decode_response_text(bytes, "text/plain; charset=gb18030"), expected);

    // A 100000-byte single-byte body also spans many chunks, but has no surrogates to carry.
    std::string latin(100'000, '\xE9');
    std::string latin_text;
    for (int i = 0; i < 100'000; ++i) latin_text += "é";
    EXPECT_EQ(decode_response_text(latin, "text/plain; charset=latin1"), latin_text);
}

TEST(DecodeResponseText, ValidUtf8WithoutCharsetComesBackUnchanged) {
    // Mixed two-, three- and four-byte UTF-8 sequences must come back byte for byte, whether the
    // header is absent or has no charset.
    const std::string body = "{\"ok\":true,\"name\":\"Zoë ⚡ 😀\"}";
    EXPECT_EQ(decode_response_text(body, std::nullopt), body);
    EXPECT_EQ(decode_response_text(body, "application/json"), body);
    EXPECT_EQ(decode_response_text("", std::nullopt), "");
}

}  // namespace
}  // namespace talvane::quayhook
