// The UTF-8 validator and the lossy decoder: the output is always valid UTF-8, valid input comes back
// unchanged, decoding is idempotent, and a U+FFFD is only ever added for bytes that were ill-formed.

#include "fuzz_check.hpp"
#include "talvane/text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool valid = talvane::text::is_valid_utf8(bytes);
    const std::string decoded = talvane::text::decode_utf8_lossy(bytes);
    FUZZ_CHECK(talvane::text::is_valid_utf8(decoded));
    if (valid) FUZZ_CHECK(decoded == bytes);
    if (!valid) FUZZ_CHECK(decoded != bytes);
    FUZZ_CHECK(talvane::text::decode_utf8_lossy(decoded) == decoded);
    // Each ill-formed subpart is at least one byte and becomes three: never more than three times as long.
    FUZZ_CHECK(decoded.size() <= 3 * bytes.size());
    // ASCII passes through: every ASCII byte of the input survives in order.
    std::string ascii_in;
    std::string ascii_out;
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) < 0x80) ascii_in.push_back(c);
    for (const char c : decoded)
        if (static_cast<unsigned char>(c) < 0x80) ascii_out.push_back(c);
    FUZZ_CHECK(ascii_in == ascii_out);
    return 0;
}
