// decode_response_text with arbitrary bytes and Content-Type values: never fails and always gives
// valid UTF-8. The first line of the input is the Content-Type ("-" alone: none), the rest the body.

#include "forwarder/charset.hpp"
#include "fuzz_check.hpp"
#include "talvane/text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lf = input.find('\n');
    std::optional<std::string_view> content_type = input.substr(0, lf);
    if (*content_type == "-") content_type.reset();
    const std::string_view body = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);

    const auto text = talvane::quayhook::decode_response_text(body, content_type);
    FUZZ_CHECK(talvane::text::is_valid_utf8(text));
    // Without a label or a byte-order mark the body is UTF-8 decoded with replacement.
    if (!content_type && !body.starts_with("\xEF\xBB\xBF") && !body.starts_with("\xFE\xFF") &&
        !body.starts_with("\xFF\xFE"))
        FUZZ_CHECK(text == talvane::text::decode_utf8_lossy(body));
    return 0;
}
