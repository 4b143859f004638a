// verify_signature over arbitrary header lists, bodies and secrets. The input is lines: the first is
// the secret, then "name:value" header lines up to the first empty line, then the body (raw bytes).

#include "fuzz_check.hpp"
#include "verifier.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace talvane::quayhook;

namespace {

bool is_lower_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const auto next_line = [&rest] {
        const std::size_t lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        return line;
    };
    const std::string_view secret = next_line();
    HeaderPairs headers;
    while (!rest.empty()) {
        const std::string_view line = next_line();
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            headers.emplace_back(line, "");
        } else {
            headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
        }
    }
    const std::string_view body = rest;

    const VerificationResult result = verify_signature(headers, body, secret);
    FUZZ_CHECK(result.expected_signature.size() == 64);
    FUZZ_CHECK(is_lower_hex(result.expected_signature));
    FUZZ_CHECK(!result.message.empty());
    if (result.provider == GatewayProvider::Generic) {
        FUZZ_CHECK(result.received_signature.empty());
        FUZZ_CHECK(!result.is_valid);
    } else {
        FUZZ_CHECK(result.is_valid == (result.received_signature == result.expected_signature));
    }
    // Only Stripe signs anything but the body alone.
    if (result.provider != GatewayProvider::Stripe) FUZZ_CHECK(result.expected_signature == hmac_hex(secret, body));
    FUZZ_CHECK(provider_name(result.provider).size() > 0);
    return 0;
}
