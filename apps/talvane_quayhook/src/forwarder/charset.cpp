/*
 * Turns an HTTP response body into UTF-8 text, following the browsers' decoding rules.
 * decode_response_text takes the first charset parameter from the Content-Type value and maps its
 * label through LABELS to a row of ENCODINGS. A byte-order mark overrides that choice, and the
 * chosen row's Decoder kind picks one of the routines above it. Legacy encodings go through an ICU
 * converter whose to-Unicode callback, substitute_replacement, gets the row's IcuFixups as
 * context; UTF-8, UTF-16, ISO-8859-16, x-user-defined and replacement are decoded by hand. An
 * unknown label falls back to UTF-8, and malformed input becomes U+FFFD, never an error.
 */
#include "forwarder/charset.hpp"

#include "talvane/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utf16.h>

#include <array>
#include <cstdint>
#include <memory>

namespace talvane::quayhook {
namespace {

// The browsers' label table: every label a Content-Type may carry and the encoding it names.
// Labels are lower case; lookup trims ASCII white space and lower-cases first.
struct LabelEntry {
    std::string_view label;
    std::string_view encoding;
};

// Lookup scans this array from the top and stops at the first label that matches, so a duplicated
// label would resolve to its first row. Every encoding string here has a row in ENCODINGS, which
// encoding_named relies on to resolve it.
constexpr LabelEntry LABELS[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},

    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},

    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},

    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},

    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},

    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},

    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},

    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"}, {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"}, {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},

    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},

    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},

    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},

    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},

    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},

    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},

    {"iso-8859-16", "ISO-8859-16"},

    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},

    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},

    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},

    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},

    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},

    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},

    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},

    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},

    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},

    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},

    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"},
    {"gb_2312", "GBK"}, {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},

    {"gb18030", "gb18030"},

    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},

    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},

    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},

    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},

    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},

    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},

    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},

    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},

    {"x-user-defined", "x-user-defined"},
};

// Chooses which branch of decode_response_text handles the bytes. Only Icu rows carry a converter
// name and fixups; every other kind is decoded in this file and leaves both pointers null.
enum class Decoder { Utf8, Utf16Be, Utf16Le, Icu, Iso8859_16, UserDefined, Replacement };

// How the ICU decoder's errors are brought in line with the browsers'.
struct IcuFixups {
    // A two-byte code without a mapping whose second byte is ASCII gives U+FFFD and then that
    // ASCII character, as in the browsers' Shift_JIS, EUC-JP, EUC-KR, Big5 and gb18030 decoders.
    bool keep_ascii_trail = false;
    // The lone byte 0x80 is the euro sign in GBK and gb18030.
    bool euro_0x80 = false;
};

// Whichever of these three a row points at becomes the context pointer for ICU's callback. Being
// namespace-scope constants, they outlive any converter.
constexpr IcuFixups NO_FIXUPS{};
constexpr IcuFixups MULTI_BYTE{true, false};
constexpr IcuFixups CHINESE{true, true};

// One decodable encoding. The row's name is what LABELS entries refer to, and it is compared
// exactly, with case.
struct EncodingEntry {
    std::string_view name;
    Decoder decoder;
    const char* icu_name;  // ICU's canonical converter name (no alias lookup, no ambiguity)
    const IcuFixups* fixups;
};

// ICU 72 carries no ISO-8859-16 converter; its upper half is held here instead.
constexpr std::array<char16_t, 96> ISO_8859_16_HIGH = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD, 0x017A, 0x017B,
    0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C,
    0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x0111, 0x0144, 0x00F2, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// Every encoding the label table names. GBK decodes as gb18030 and ISO-8859-8-I as ISO-8859-8, as
// in the browsers; Big5 is the HKSCS superset and EUC-KR is Windows' code page 949.
constexpr EncodingEntry ENCODINGS[] = {
    {"UTF-8", Decoder::Utf8, nullptr, nullptr},
    {"IBM866", Decoder::Icu, "ibm-866_P100-1995", &NO_FIXUPS},
    {"ISO-8859-2", Decoder::Icu, "ibm-912_P100-1995", &NO_FIXUPS},
    {"ISO-8859-3", Decoder::Icu, "ibm-913_P100-2000", &NO_FIXUPS},
    {"ISO-8859-4", Decoder::Icu, "ibm-914_P100-1995", &NO_FIXUPS},
    {"ISO-8859-5", Decoder::Icu, "ibm-915_P100-1995", &NO_FIXUPS},
    {"ISO-8859-6", Decoder::Icu, "ibm-1089_P100-1995", &NO_FIXUPS},
    {"ISO-8859-7", Decoder::Icu, "ibm-9005_X110-2007", &NO_FIXUPS},
    {"ISO-8859-8", Decoder::Icu, "ibm-5012_P100-1999", &NO_FIXUPS},
    {"ISO-8859-8-I", Decoder::Icu, "ibm-5012_P100-1999", &NO_FIXUPS},
    {"ISO-8859-10", Decoder::Icu, "iso-8859_10-1998", &NO_FIXUPS},
    {"ISO-8859-13", Decoder::Icu, "ibm-921_P100-1995", &NO_FIXUPS},
    {"ISO-8859-14", Decoder::Icu, "iso-8859_14-1998", &NO_FIXUPS},
    {"ISO-8859-15", Decoder::Icu, "ibm-923_P100-1998", &NO_FIXUPS},
    {"ISO-8859-16", Decoder::Iso8859_16, nullptr, nullptr},
    {"KOI8-R", Decoder::Icu, "ibm-878_P100-1996", &NO_FIXUPS},
    {"KOI8-U", Decoder::Icu, "ibm-1168_P100-2002", &NO_FIXUPS},
    {"macintosh", Decoder::Icu, "macos-0_2-10.2", &NO_FIXUPS},
    {"windows-874", Decoder::Icu, "windows-874-2000", &NO_FIXUPS},
    {"windows-1250", Decoder::Icu, "ibm-5346_P100-1998", &NO_FIXUPS},
    {"windows-1251", Decoder::Icu, "ibm-5347_P100-1998", &NO_FIXUPS},
    {"windows-1252", Decoder::Icu, "ibm-5348_P100-1997", &NO_FIXUPS},
    {"windows-1253", Decoder::Icu, "ibm-5349_P100-1998", &NO_FIXUPS},
    {"windows-1254", Decoder::Icu, "ibm-5350_P100-1998", &NO_FIXUPS},
    {"windows-1255", Decoder::Icu, "ibm-9447_P100-2002", &NO_FIXUPS},
    {"windows-1256", Decoder::Icu, "ibm-9448_X100-2005", &NO_FIXUPS},
    {"windows-1257", Decoder::Icu, "ibm-9449_P100-2002", &NO_FIXUPS},
    {"windows-1258", Decoder::Icu, "ibm-5354_P100-1998", &NO_FIXUPS},
    {"x-mac-cyrillic", Decoder::Icu, "macos-7_3-10.2", &NO_FIXUPS},
    {"GBK", Decoder::Icu, "gb18030", &CHINESE},
    {"gb18030", Decoder::Icu, "gb18030", &CHINESE},
    {"Big5", Decoder::Icu, "ibm-1375_P100-2008", &MULTI_BYTE},
    {"EUC-JP", Decoder::Icu, "euc-jp-2007", &MULTI_BYTE},
    {"ISO-2022-JP", Decoder::Icu, "ISO_2022,locale=ja,version=0", &NO_FIXUPS},
    {"Shift_JIS", Decoder::Icu, "ibm-943_P15A-2003", &MULTI_BYTE},
    {"EUC-KR", Decoder::Icu, "windows-949-2000", &MULTI_BYTE},
    {"replacement", Decoder::Replacement, nullptr, nullptr},
    {"UTF-16BE", Decoder::Utf16Be, nullptr, nullptr},
    {"UTF-16LE", Decoder::Utf16Le, nullptr, nullptr},
    {"x-user-defined", Decoder::UserDefined, nullptr, nullptr},
};

// Relies on UTF-8 being the first row of ENCODINGS; reordering that array would silently change
// the default encoding and the BOM override.
constexpr const EncodingEntry& UTF_8 = ENCODINGS[0];
// The three UTF-8 bytes of U+FFFD, appended directly by the hand-written decoders.
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Linear, case-sensitive match on the canonical name. A name that is not present yields the UTF-8
// row instead of failing, so callers always get a usable entry.
const EncodingEntry& encoding_named(std::string_view name) {
    for (const auto& entry : ENCODINGS) {
        if (entry.name == name) return entry;
    }
    return UTF_8;
}

// Includes form feed, unlike is_http_space; labels are trimmed with this set and unquoted
// parameter values with the other.
bool is_ascii_space(char c) noexcept {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_http_space(char c) noexcept {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// Returns a view into the same storage, so the result is valid only as long as the input is. Input
// made only of spaces comes back empty.
std::string_view trim(std::string_view text, bool (*is_space)(char) noexcept) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The encoding a label names; nothing for a label the table does not hold.
const EncodingEntry* encoding_for_label(std::string_view label) {
    // Only the ends are trimmed: a label with inner spaces matches nothing. The quoted value "
    // SHIFT_JIS\t" still matches, because trimming happens here, after the quotes are removed.
    label = trim(label, is_ascii_space);
    for (const auto& entry : LABELS) {
        // A match returns a pointer into ENCODINGS, which lives for the whole program, so callers
        // may keep it.
        if (talvane::text::iequals_ascii(entry.label, label)) return &encoding_named(entry.encoding);
    }
    return nullptr;
}

// The first "charset" parameter of a Content-Type value, quotes and backslash escapes removed.
// Parameters are read the way browsers read a MIME type's: name up to "=" or ";", lower-cased
// for comparison; a value either quoted or running to the next ";" with trailing white space cut.
std::optional<std::string> charset_parameter(std::string_view content_type) {
    // Everything before the first ";" is the MIME type and is never examined; "; charset=latin1"
    // with no type still finds its parameter.
    std::size_t pos = content_type.find(';');
    // The size check stops the loop when the last ";" ends the string, leaving no parameter to
    // read.
    while (pos != std::string_view::npos && pos < content_type.size()) {
        ++pos;  // past ";"
        while (pos < content_type.size() && is_http_space(content_type[pos])) ++pos;
        // The name is not trimmed at its end, so "charset =x" yields the name "charset " and does
        // not count as a charset parameter.
        const std::size_t name_start = pos;
        while (pos < content_type.size() && content_type[pos] != ';' && content_type[pos] != '=') ++pos;
        const std::string_view name = content_type.substr(name_start, pos - name_start);
        // A name that runs to the end with no "=" has no value, and nothing can follow it.
        if (pos >= content_type.size()) break;
        // A bare name such as "; foo;" is skipped and the next parameter is read from this ";".
        if (content_type[pos] == ';') continue;
        ++pos;  // past "="
        std::string value;
        // Quoted and unquoted values are read differently. A ";" inside quotes belongs to the
        // value: for a=\"x;charset=utf-8\" the whole quoted text is a's value, so no charset is
        // seen there.
        const bool quoted = pos < content_type.size() && content_type[pos] == '"';
        if (quoted) {
            ++pos;
            while (pos < content_type.size() && content_type[pos] != '"') {
                // A backslash takes the following character literally; a backslash that is the
                // last character of the header is kept as itself.
                if (content_type[pos] == '\\' && pos + 1 < content_type.size()) ++pos;
                value.push_back(content_type[pos]);
                ++pos;
            }
            // Any text between the closing quote and the next ";" is dropped. If no ";" follows,
            // pos becomes npos and the loop ends after this parameter.
            pos = content_type.find(';', pos);
        } else {
            const std::size_t end = content_type.find(';', pos);
            const std::string_view raw = content_type.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
            value.assign(trim(raw, is_http_space));
            pos = end;
        }
        // An empty unquoted value is ignored, so "charset=; charset=latin1" still finds latin1. An
        // empty quoted value is returned and later matches no label, which gives UTF-8.
        if (value.empty() && !quoted) continue;
        // The first charset parameter wins; later ones are never looked at.
        if (talvane::text::iequals_ascii(name, "charset")) return value;
    }
    return std::nullopt;
}

// ICU calls this for every byte sequence it cannot map: the browsers show U+FFFD, not ICU's SUB.
void substitute_replacement(const void* context, UConverterToUnicodeArgs* args, const char* code_units,
                            int32_t length, UConverterCallbackReason reason, UErrorCode* error) {
    // ICU also calls back for reset, close and clone. Those return untouched so ICU's own handling
    // applies.
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
    const auto& fixups = *static_cast<const IcuFixups*>(context);
    *error = U_ZERO_ERROR;
    // GBK and gb18030 rows only: a lone 0x80 is written as U+20AC instead of being replaced.
    if (fixups.euro_0x80 && length == 1 && static_cast<unsigned char>(code_units[0]) == 0x80) {
        const UChar euro = 0x20AC;
        ucnv_cbToUWriteUChars(args, &euro, 1, 0, error);
        return;
    }
    // Applies only to an unassigned pair, not to an illegal sequence. In Shift_JIS, 0x82 0x41 is a
    // well-formed but unmapped pair, so the output is U+FFFD followed by "A".
    const bool ascii_trail = fixups.keep_ascii_trail && reason == UCNV_UNASSIGNED && length == 2 &&
                             static_cast<unsigned char>(code_units[1]) < 0x80;
    // The second slot is written only when ascii_trail holds, because the count passed is 2 in
    // that case and 1 otherwise.
    const UChar replaced[2] = {0xFFFD, ascii_trail ? static_cast<UChar>(code_units[1]) : UChar{0}};
    ucnv_cbToUWriteUChars(args, replaced, ascii_trail ? 2 : 1, 0, error);
}

// U16_NEXT joins a valid surrogate pair into one code point and returns a lone surrogate as
// itself. Such a value is replaced here, so the UTF-8 output never encodes a surrogate.
void append_utf16_as_utf8(std::string& out, const UChar* units, std::int32_t length) {
    std::int32_t i = 0;
    while (i < length) {
        UChar32 cp = 0;
        U16_NEXT(units, i, length, cp);
        if (U_IS_SURROGATE(cp)) cp = 0xFFFD;
        talvane::text::append_utf8(out, static_cast<char32_t>(cp));
    }
}

// If ICU cannot open the converter or install the callback, the bytes are decoded as lossy UTF-8,
// so this function always returns text.
std::string decode_with_icu(std::string_view bytes, const EncodingEntry& encoding) {
    UErrorCode error = U_ZERO_ERROR;
    const std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(encoding.icu_name, &error), &ucnv_close);
    if (U_FAILURE(error) || !converter) return talvane::text::decode_utf8_lossy(bytes);
    // The row's fixups pointer becomes the callback's context. Each Icu row in ENCODINGS supplies
    // a non-null one, which the callback dereferences.
    ucnv_setToUCallBack(converter.get(), substitute_replacement, encoding.fixups, nullptr, nullptr, &error);
    if (U_FAILURE(error)) return talvane::text::decode_utf8_lossy(bytes);

    std::string out;
    // Reserves 1.5 bytes of output per input byte as a size hint only; the string still grows if
    // the text needs more.
    out.reserve(bytes.size() + bytes.size() / 2);
    std::array<UChar, 4096> chunk{};
    const char* source = bytes.data();
    const char* const source_end = bytes.data() + bytes.size();
    // A surrogate pair split between two chunks is carried over to the next one.
    UChar carried = 0;
    // flush is true on every call because the whole body is passed at once. ICU fills up to 4096
    // units, reports U_BUFFER_OVERFLOW_ERROR while input remains, and the loop resumes from the
    // advanced source pointer.
    do {
        UChar* target = chunk.data();
        // A lead surrogate held back from the last chunk goes first, so it meets its trail unit in
        // this chunk.
        if (carried != 0) *target++ = carried;
        carried = 0;
        error = U_ZERO_ERROR;
        ucnv_toUnicode(converter.get(), &target, chunk.data() + chunk.size(), &source, source_end, nullptr, true, &error);
        auto length = static_cast<std::int32_t>(target - chunk.data());
        // A lead surrogate at the very end of a full chunk may have its trail in the next chunk.
        // Converting it now would turn one emoji into two U+FFFD characters.
        if (error == U_BUFFER_OVERFLOW_ERROR && length > 0 && U16_IS_LEAD(chunk[length - 1])) {
            carried = chunk[--length];
        }
        append_utf16_as_utf8(out, chunk.data(), length);
    } while (error == U_BUFFER_OVERFLOW_ERROR);
    if (carried != 0) append_utf16_as_utf8(out, &carried, 1);
    return out;
}

// Reads two bytes at a time in the requested byte order. A lead surrogate is held until the next
// unit shows whether it completes a pair.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    std::optional<char16_t> lead_surrogate;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        const auto unit = static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
        if (lead_surrogate) {
            const char16_t lead = *lead_surrogate;
            lead_surrogate.reset();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // Joins the pair into one code point. For example, 0xD83D then 0xDE00 gives
                // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                talvane::text::append_utf8(out, 0x10000 + ((char32_t{lead} - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            // A lead without its trail: the unit after it is read afresh.
            out += REPLACEMENT_CHARACTER;
        }
        // A lead left unmatched from the previous unit falls through to here, so a second lead
        // simply becomes the new pending one.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out += REPLACEMENT_CHARACTER;
        } else {
            talvane::text::append_utf8(out, unit);
        }
    }
    // An odd last byte or a dangling lead surrogate ends the text with a single U+FFFD.
    if (lead_surrogate || i < bytes.size()) out += REPLACEMENT_CHARACTER;
    return out;
}

// Bytes below 0xA0 are their own code points; higher bytes index the table from 0xA0, so 0xAA
// reads entry 10. Output needs at most 2 UTF-8 bytes per input byte, hence the reserve.
std::string decode_iso_8859_16(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        talvane::text::append_utf8(out, byte < 0xA0 ? char32_t{byte} : char32_t{ISO_8859_16_HIGH[byte - 0xA0]});
    }
    return out;
}

// ASCII passes through; each byte 0x80..0xFF maps to U+F780..U+F7FF, for example 0x80 to U+F780,
// which is 3 UTF-8 bytes.
std::string decode_user_defined(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        talvane::text::append_utf8(out, byte < 0x80 ? char32_t{byte} : char32_t{0xF780} + (byte - 0x80));
    }
    return out;
}

}  // namespace

// The label is looked up before the BOM is checked. A BOM therefore overrides even the replacement
// encoding, and an unknown or empty label leaves UTF-8 in place.
std::string decode_response_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    const EncodingEntry* encoding = &UTF_8;
    if (content_type) {
        if (const auto label = charset_parameter(*content_type)) {
            if (const auto* named = encoding_for_label(*label)) encoding = named;
        }
    }

    // A byte-order mark outranks whatever the header said, and is not part of the text.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        encoding = &UTF_8;
        // The mark is removed before decoding, so a body that is only a BOM decodes to an empty
        // string.
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFE\xFF")) {
        encoding = &encoding_named("UTF-16BE");
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFF\xFE")) {
        encoding = &encoding_named("UTF-16LE");
        bytes.remove_prefix(2);
    }

    switch (encoding->decoder) {
        case Decoder::Utf8: return talvane::text::decode_utf8_lossy(bytes);
        case Decoder::Utf16Be: return decode_utf16(bytes, true);
        case Decoder::Utf16Le: return decode_utf16(bytes, false);
        case Decoder::Icu: return decode_with_icu(bytes, *encoding);
        case Decoder::Iso8859_16: return decode_iso_8859_16(bytes);
        case Decoder::UserDefined: return decode_user_defined(bytes);
        // Any non-empty body under the replacement encoding becomes exactly one U+FFFD, whatever
        // its length; an empty body stays empty.
        case Decoder::Replacement: return bytes.empty() ? std::string() : std::string(REPLACEMENT_CHARACTER);
    }
    // Reached only if the decoder holds a value outside the enumerators; it also satisfies
    // compilers that warn when a non-void function can end without returning.
    return talvane::text::decode_utf8_lossy(bytes);
}

}  // namespace talvane::quayhook
