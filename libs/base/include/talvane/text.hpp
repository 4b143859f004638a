#pragma once
// Text helpers shared by the reader, the record, the verifier and the updater. Every text is UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvane::text {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subpart with one U+FFFD,
// the way the WHATWG decoder does. Valid input comes back unchanged.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space (tab..CR, space, NEL, NBSP, the U+2000 block and the other spaces).
[[nodiscard]] bool is_unicode_space(char32_t cp) noexcept;

// Trims Unicode white space at both ends of valid UTF-8 text.
[[nodiscard]] std::string_view trim_space(std::string_view utf8) noexcept;

// Splits valid UTF-8 text at runs of Unicode white space; empty pieces are dropped.
[[nodiscard]] std::vector<std::string_view> split_space(std::string_view utf8);

// Number of code points in valid UTF-8 text.
[[nodiscard]] std::size_t count_code_points(std::string_view utf8) noexcept;

[[nodiscard]] char ascii_lower(char c) noexcept;
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool istarts_with_ascii(std::string_view text, std::string_view prefix) noexcept;

// An unsigned 64-bit decimal number: an optional single "+", then one or more ASCII digits and
// nothing else. Nothing on any other text or on overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;

// Lower-case hexadecimal of `bytes`.
[[nodiscard]] std::string to_hex(std::string_view bytes);

// `utf8` with every control character (C0, DEL and the C1 range U+0080..U+009F) written as "\xHH"
// per byte, so that outside text cannot drive a terminal (set its title, move the cursor, clear it).
[[nodiscard]] std::string escape_controls(std::string_view utf8);

// Bytes of a hexadecimal text (either case); nothing on an odd length or a non-hex digit.
[[nodiscard]] std::optional<std::string> from_hex(std::string_view hex);

}  // namespace talvane::text
