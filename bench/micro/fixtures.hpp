#pragma once
// Inputs shaped like what a payment gateway sends, shared by the micro-benchmarks.

#include "forwarder/record.hpp"
#include "inspector/http_request.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talvane::quayhook::bench {

inline constexpr std::string_view BENCH_SECRET = "whsec_bench_secret";
inline constexpr std::size_t KIB = 1024;
inline constexpr std::size_t MIB = 1024 * 1024;

// A JSON payment event of exactly `size` bytes (at least 200), ASCII only.
[[nodiscard]] std::string json_body(std::size_t size);

// Text of exactly `size` bytes in which about one character in four takes two or three bytes
// (é, €), still valid UTF-8: the decoder's slow path.
[[nodiscard]] std::string multibyte_text(std::size_t size);

// "t=…,v1=…": a Stripe-Signature value that is valid for `body` under BENCH_SECRET.
[[nodiscard]] std::string stripe_signature(std::string_view body);

// The header lines a Stripe sender puts in front of `body`.
[[nodiscard]] HeaderPairs webhook_headers(std::string_view body);

// The whole request as it arrives on the port: head, blank line, body.
[[nodiscard]] std::string webhook_request_text(std::string_view body);

// A record as capture stores it: forwarded with 200, verified as Stripe.
[[nodiscard]] RecordHandle webhook_record(std::size_t body_size);

// `count` such records, as a store snapshot hands them out.
[[nodiscard]] std::vector<RecordHandle> webhook_records(std::size_t count, std::size_t body_size);

}  // namespace talvane::quayhook::bench
