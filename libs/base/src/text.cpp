/*
 * Validates, repairs and scans UTF-8, and holds small ASCII, decimal and hex helpers. sequence_at
 * is the one decoder: is_valid_utf8 stops at its first failure, decode_utf8_lossy turns each
 * failure into U+FFFD and skips the bytes it reports, and decode_at hands trim_space and
 * split_space one code point at a time.
 */
#include "talvane/text.hpp"

#include <limits>

namespace talvane::text {
namespace {

// Length of the well-formed UTF-8 sequence at `p` (1..4), or 0 and in `bad` the length of the
// maximal ill-formed subpart to replace (at least 1).
std::size_t sequence_at(const unsigned char* p, std::size_t left, std::size_t& bad, char32_t& cp) noexcept {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t need = 0;
    // Allowed range for the second byte; only some leads narrow it, and from the third byte on it
    // is back to 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads start at C2; those,
    // continuation bytes and F5..FF end up in the else branch as a one-byte bad subpart.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // E0 needs A0 or more to rule out overlong three-byte forms; ED stops at 9F to rule out
        // the surrogates D800..DFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // F0 needs 90 or more against overlong four-byte forms; F4 stops at 8F so nothing passes
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // The bad subpart is the i bytes that fitted so far. E.g. E2 9A then end of input gives
        // bad 2 and one U+FFFD, while E0 80 gives bad 1 because 80 is below A0, and the 80 is then
        // judged on its own.
        if (i >= left || p[i] < lo || p[i] > hi) {
            bad = i;
            return 0;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

// Decodes the code point at `s[i]` of valid UTF-8 text and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    std::size_t bad = 0;
    char32_t cp = 0;
    // An ill-formed byte reads as U+FFFD, which is not white space, and len is the bad subpart,
    // always at least one, so callers still advance.
    len = sequence_at(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, bad, cp);
    if (len == 0) {
        len = bad;
        return 0xFFFD;
    }
    return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        // ASCII runs are the common case: skip eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            __builtin_memcpy(&word, p + i, 8);
            // Any byte with its high bit set ends the fast run and goes through the byte-by-byte
            // check.
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        char32_t cp = 0;
        const std::size_t len = sequence_at(p + i, n - i, bad, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// The lead byte takes the bits of cp above the continuation bits: U+00E9 gives C3 A9 (0xC0 | 3,
// then 0x80 | 0x29).
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string decode_utf8_lossy(std::string_view bytes) {
    // Valid input is copied as is, so only ill-formed input pays for the second pass.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        char32_t cp = 0;
        const std::size_t len = sequence_at(p + i, bytes.size() - i, bad, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.data() + i, len);
            i += len;
        }
    }
    return out;
}

bool is_unicode_space(char32_t cp) noexcept {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // Only U+2000..U+200A is taken from that block, so U+200B and the rest of it are not
            // spaces.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_space(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 0;
        if (!is_unicode_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    // Trims from the end toward begin, never past it, so an all-space text gives an empty view.
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 0;
        if (!is_unicode_space(decode_at(s, start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_space(std::string_view s) {
    std::vector<std::string_view> pieces;
    pieces.reserve(4);  // a request line has three
    std::size_t i = 0;
    // npos means the scan is between pieces; otherwise it holds where the current piece began.
    std::size_t piece_start = std::string_view::npos;
    while (i < s.size()) {
        std::size_t len = 0;
        const bool space = is_unicode_space(decode_at(s, i, len));
        if (space && piece_start != std::string_view::npos) {
            pieces.push_back(s.substr(piece_start, i - piece_start));
            piece_start = std::string_view::npos;
        } else if (!space && piece_start == std::string_view::npos) {
            piece_start = i;
        }
        i += len;
    }
    // A piece running to the end of the text has no space after it to close it.
    if (piece_start != std::string_view::npos) pieces.push_back(s.substr(piece_start));
    return pieces;
}

std::size_t count_code_points(std::string_view s) noexcept {
    std::size_t n = 0;
    // Counts each byte that is not a 10xxxxxx continuation byte, so each lead byte and each ASCII
    // byte.
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Adding 32 maps 'A'..'Z' onto 'a'..'z'; every other byte, non-ASCII included, stays.
char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool istarts_with_ascii(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
    // Only one plus is removed, so "++1" fails at the digit check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks that value * 10 + digit fits before computing it. With value 1844674407370955161,
        // digit 5 passes since (max - 5) / 10 equals value, giving the maximum; digit 6 fails
        // since (max - 6) / 10 is one less.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0x0F];
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(hex[2 * i]);
        const int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<char>((hi << 4) | lo);
    }
    return out;
}

std::string escape_controls(std::string_view utf8) {
    constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size());
    const auto escape = [&out, DIGITS](unsigned char b) {
        out += "\\x";
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0x0F];
    };
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x20 || b == 0x7F) {
            escape(b);
        } else if (b == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            // A C2 lead followed by 80..9F encodes a C1 control U+0080..U+009F; both bytes are
            // escaped and the loop skips the second. A C2 at the end of the text, or before any
            // other byte, is copied as is.
            escape(b);
            escape(static_cast<unsigned char>(utf8[++i]));
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

}  // namespace talvane::text
