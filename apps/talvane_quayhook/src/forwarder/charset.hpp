#pragma once
// Response bodies to text, the way browsers decode them.

#include <optional>
#include <string>
#include <string_view>

namespace talvane::quayhook {

// Decodes `bytes` by the charset parameter of `content_type` (looked up in the WHATWG label table),
// with a byte-order mark taking precedence and UTF-8 when the label is missing or unknown. Every
// malformed sequence becomes U+FFFD. Never fails.
[[nodiscard]] std::string decode_response_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace talvane::quayhook
