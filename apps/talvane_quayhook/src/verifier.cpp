#include "verifier.hpp"

#include "talvane/text.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

namespace talvane::quayhook {

namespace {

constexpr std::string_view RAZORPAY_HEADER = "x-razorpay-signature";
constexpr std::string_view STRIPE_HEADER = "stripe-signature";
constexpr std::string_view GITHUB_HEADER = "x-hub-signature-256";
constexpr std::string_view GITHUB_PREFIX = "sha256=";

constexpr std::string_view RAZORPAY_VALID = "Razorpay signature verified successfully.";
constexpr std::string_view RAZORPAY_MISMATCH = "Razorpay signature mismatch!";
constexpr std::string_view STRIPE_VALID = "Stripe signature verified successfully.";
constexpr std::string_view STRIPE_MISMATCH = "Stripe signature mismatch!";
constexpr std::string_view GITHUB_VALID = "GitHub webhook signature verified.";
constexpr std::string_view GITHUB_MISMATCH = "GitHub signature mismatch!";
constexpr std::string_view NO_SIGNATURE =
    "No recognized gateway signature header found (checked Razorpay, Stripe, GitHub).";

// Fetched once: looking the algorithm up in the provider store on every webhook costs a lock.
EVP_MAC* hmac_algorithm() {
    static const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                                      &EVP_MAC_free};
    return mac.get();
}

// A context set up for one key, kept by each thread: setting up a context costs several
// allocations, a digest lookup and the key schedule, and every webhook is signed with the same key.
class KeyedMac {
public:
    KeyedMac() = default;
    KeyedMac(const KeyedMac&) = delete;
    KeyedMac& operator=(const KeyedMac&) = delete;
    ~KeyedMac() { OPENSSL_cleanse(key_.data(), key_.size()); }

    // The context, ready to take a message under `key`; null when OpenSSL fails.
    EVP_MAC_CTX* start(std::string_view key) {
        if (ctx_ != nullptr && key == key_)
            return EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) == 1 ? ctx_.get() : nullptr;
        OPENSSL_cleanse(key_.data(), key_.size());
        key_.clear();
        ctx_.reset(hmac_algorithm() != nullptr ? EVP_MAC_CTX_new(hmac_algorithm()) : nullptr);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        // A null key would mean "keep the previous key"; an empty secret is an empty key.
        static constexpr unsigned char EMPTY_KEY[1] = {0};
        const auto* key_bytes = key.empty() ? EMPTY_KEY : reinterpret_cast<const unsigned char*>(key.data());
        if (ctx_ == nullptr || EVP_MAC_init(ctx_.get(), key_bytes, key.size(), params) != 1) {
            ctx_.reset();
            return nullptr;
        }
        key_.assign(key);
        return ctx_.get();
    }

private:
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx_{nullptr, &EVP_MAC_CTX_free};
    std::string key_;
};

// HMAC-SHA-256 over the concatenation of `parts`, fed one after another so that nothing is copied.
std::string hmac_hex_of_parts(std::string_view key, std::initializer_list<std::string_view> parts) {
    thread_local KeyedMac keyed;
    EVP_MAC_CTX* const ctx = keyed.start(key);
    bool ok = ctx != nullptr;
    for (const auto part : parts) {
        ok = ok && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(part.data()), part.size()) == 1;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    ok = ok && EVP_MAC_final(ctx, mac, &length, sizeof mac) == 1;
    // Only an exhausted allocator gets here; there is no verdict to give without a digest.
    if (!ok) throw std::runtime_error("HMAC-SHA-256 failed");
    return text::to_hex({reinterpret_cast<const char*>(mac), length});
}

// Value of the first pair whose name matches `name` in any ASCII case.
const std::string* find_header(const HeaderPairs& headers, std::string_view name) {
    for (const auto& [header, value] : headers) {
        if (text::iequals_ascii(header, name)) return &value;
    }
    return nullptr;
}

VerificationResult verdict(GatewayProvider provider, std::string expected, std::string_view received,
                           std::string_view valid_message, std::string_view mismatch_message) {
    const bool valid = signatures_equal(expected, received);
    return {provider, valid, std::move(expected), std::string(received),
            std::string(valid ? valid_message : mismatch_message)};
}

}  // namespace

std::string hmac_hex(std::string_view key, std::string_view message) {
    return hmac_hex_of_parts(key, {message});
}

bool signatures_equal(std::string_view expected, std::string_view received) noexcept {
    // Constant time: the compare must not tell how many leading hex digits matched.
    return expected.size() == received.size() &&
           CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

VerificationResult verify_signature(const HeaderPairs& headers, std::string_view body, std::string_view secret) {
    if (const auto* signature = find_header(headers, RAZORPAY_HEADER)) {
        return verdict(GatewayProvider::Razorpay, hmac_hex(secret, body), *signature, RAZORPAY_VALID,
                       RAZORPAY_MISMATCH);
    }

    if (const auto* header = find_header(headers, STRIPE_HEADER)) {
        // "t=1700000000,v1=5257a8…": keys exact, values trimmed, the last piece with a key wins.
        std::string_view timestamp;
        std::string_view v1;
        std::string_view rest = *header;
        for (bool more = true; more;) {
            const auto comma = rest.find(',');
            more = comma != std::string_view::npos;
            const auto piece = rest.substr(0, comma);
            if (more) rest.remove_prefix(comma + 1);
            const auto equals = piece.find('=');
            if (equals == std::string_view::npos) continue;
            const auto key = piece.substr(0, equals);
            const auto value = text::trim_space(piece.substr(equals + 1));
            if (key == "t") {
                timestamp = value;
            } else if (key == "v1") {
                v1 = value;
            }
        }
        // Without both parts the header is not a usable Stripe signature; the next scheme may still apply.
        // The timestamp is signed but not checked against the clock: there is no tolerance window.
        if (!timestamp.empty() && !v1.empty()) {
            return verdict(GatewayProvider::Stripe, hmac_hex_of_parts(secret, {timestamp, ".", body}), v1,
                           STRIPE_VALID, STRIPE_MISMATCH);
        }
    }

    if (const auto* header = find_header(headers, GITHUB_HEADER)) {
        std::string_view received = *header;
        if (received.starts_with(GITHUB_PREFIX)) received.remove_prefix(GITHUB_PREFIX.size());
        return verdict(GatewayProvider::GitHub, hmac_hex(secret, body), received, GITHUB_VALID, GITHUB_MISMATCH);
    }

    return {GatewayProvider::Generic, false, hmac_hex(secret, body), std::string(), std::string(NO_SIGNATURE)};
}

}  // namespace talvane::quayhook
