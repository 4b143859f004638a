#pragma once
// Checks a webhook's HMAC-SHA-256 signature: Razorpay, then Stripe, then GitHub, else Generic.

#include "forwarder/record.hpp"

#include <string>
#include <string_view>

namespace talvane::quayhook {

// HMAC-SHA-256 of `message` under `key`, as 64 lower-case hex digits.
[[nodiscard]] std::string hmac_hex(std::string_view key, std::string_view message);

// Equal length and equal bytes; once the lengths agree the time does not depend on the contents.
[[nodiscard]] bool signatures_equal(std::string_view expected, std::string_view received) noexcept;

// Never fails; the verdict only gets recorded.
[[nodiscard]] VerificationResult verify_signature(const HeaderPairs& headers, std::string_view body,
                                                  std::string_view secret);

}  // namespace talvane::quayhook
