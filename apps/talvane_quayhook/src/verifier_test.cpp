/*
 * Checks the webhook verifier against fixed digests: the HMAC hex itself, the equality check, and
 * verify_signature's choice of scheme and its verdict. Each VerifyCase lists headers and a body
 * and the full result expected; the one parameterized test compares every field, message included.
 * All cases run under SECRET on one thread, so they also go through the per-thread context that
 * hmac_hex keeps for its last key.
 */
#include "verifier.hpp"

#include <gtest/gtest.h>

namespace talvane::quayhook {
namespace {

// Signatures below were computed with another HMAC implementation (Python's hmac module).
const std::string SECRET = "whsec_test_secret";
const std::string BODY = R"({"event":"payment.captured","amount":5000})";
// Digest of BODY under SECRET; Razorpay and GitHub sign the bare body, so both use it, and it is
// also the expected value that Generic reports.
const std::string BODY_SIG = "45eb67f9f6262d2557f40cdae41c7e0c5e897547d3b5e611f1742d680c600271";
// Over "1492774577." + BODY: a timestamp from 2017.
const std::string STRIPE_T = "1492774577";
const std::string STRIPE_SIG = "c3bc29466a94bc8414965d661cbd4a6a4e6fa21c748521be45f66beeec03e1ef";
// The digest of an empty body under SECRET.
const std::string EMPTY_BODY_SIG = "c6c175a074d482e2b94a0f8c5619f3abd861a511ec3ea7603b906811fd3d9d30";
// Same length as a real digest, so a mismatch gets past the length check and is decided by the
// byte compare.
const std::string WRONG_SIG(64, '0');

// Upper-cases the hex; the compare is exact bytes and hmac_hex writes lower case, so an upper-case
// signature is a mismatch.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(HmacHex, MatchesRfc4231) {
    EXPECT_EQ(hmac_hex(std::string(20, '\x0b'), "Hi There"),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hmac_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A key longer than the 64-byte block is hashed first.
    EXPECT_EQ(hmac_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_EQ(hmac_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    EXPECT_EQ(hmac_hex(SECRET, ""), EMPTY_BODY_SIG);
}

// Each thread keeps its context for the last key: a digest must not depend on the keys used before.
TEST(HmacHex, DigestDoesNotDependOnEarlierKeys) {
    const std::string jefe = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
    const std::string empty = "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad";
    // Two rounds, so the second begins with the empty key cached from the end of the first and
    // must still re-key for "Jefe".
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(hmac_hex("Jefe", "what do ya want for nothing?"), jefe);
        EXPECT_EQ(hmac_hex("Jefe", "what do ya want for nothing?"), jefe);
        // A key of the same length, a key that is a prefix of the one before, and back again.
        EXPECT_NE(hmac_hex("Jeff", "what do ya want for nothing?"), jefe);
        // A prefix of the cached key: the context is reused only when the whole key compares
        // equal.
        EXPECT_NE(hmac_hex("Jef", "what do ya want for nothing?"), jefe);
        EXPECT_EQ(hmac_hex("Jefe", "what do ya want for nothing?"), jefe);
        // Called twice so the second call takes the reuse path for the empty key.
        EXPECT_EQ(hmac_hex("", ""), empty);
        EXPECT_EQ(hmac_hex("", ""), empty);
    }
}

// Replaces one character, for the first-byte and last-byte mismatch cases below.
std::string with_char(std::string s, std::size_t at, char c) {
    s[at] = c;
    return s;
}

TEST(SignaturesEqual, LengthAndEveryByte) {
    EXPECT_TRUE(signatures_equal(BODY_SIG, BODY_SIG));
    EXPECT_TRUE(signatures_equal("", ""));
    EXPECT_FALSE(signatures_equal(BODY_SIG, with_char(BODY_SIG, 0, 'f')));
    EXPECT_FALSE(signatures_equal(BODY_SIG, with_char(BODY_SIG, 63, '0')));
    // Lengths that differ give false before any bytes are compared.
    EXPECT_FALSE(signatures_equal(BODY_SIG, BODY_SIG.substr(0, 63)));
    EXPECT_FALSE(signatures_equal(BODY_SIG, BODY_SIG + "1"));
    EXPECT_FALSE(signatures_equal(BODY_SIG, ""));
}

struct VerifyCase {
    const char* name;
    HeaderPairs headers;
    std::string body;
    GatewayProvider provider;
    bool valid;
    std::string expected;
    std::string received;
};
// Lets gtest print a failing case by its name rather than dump the whole struct.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

// Must match the message constants in verifier.cpp word for word, since the test compares
// result.message exactly.
std::string message_for(GatewayProvider provider, bool valid) {
    switch (provider) {
    case GatewayProvider::Razorpay:
        return valid ? "Razorpay signature verified successfully." : "Razorpay signature mismatch!";
    case GatewayProvider::Stripe: return valid ? "Stripe signature verified successfully." : "Stripe signature mismatch!";
    case GatewayProvider::GitHub: return valid ? "GitHub webhook signature verified." : "GitHub signature mismatch!";
    // Generic is the only provider left for the default branch.
    default: return "No recognized gateway signature header found (checked Razorpay, Stripe, GitHub).";
    }
}

class VerifySignature : public testing::TestWithParam<VerifyCase> {};

TEST_P(VerifySignature, Judges) {
    const auto& c = GetParam();
    // The same secret for every case keeps one keyed context alive across the whole suite.
    const auto result = verify_signature(c.headers, c.body, SECRET);
    EXPECT_EQ(result.provider, c.provider);
    EXPECT_EQ(result.is_valid, c.valid);
    EXPECT_EQ(result.expected_signature, c.expected);
    EXPECT_EQ(result.received_signature, c.received);
    EXPECT_EQ(result.message, message_for(c.provider, c.valid));
}

const auto R = GatewayProvider::Razorpay;
const auto S = GatewayProvider::Stripe;
const auto G = GatewayProvider::GitHub;
const auto N = GatewayProvider::Generic;
// A well-formed Stripe header whose v1 is correct for BODY.
const std::string STRIPE_OK = "t=" + STRIPE_T + ",v1=" + STRIPE_SIG;

// Razorpay is looked up first: its header wins whatever order the headers come in, and only the
// first header whose name matches in any case counts. Its value is compared as it stands, with
// nothing stripped. Each case is named after its param's name.
INSTANTIATE_TEST_SUITE_P(
    Razorpay, VerifySignature,
    testing::Values(
        VerifyCase{"valid", {{"x-razorpay-signature", BODY_SIG}}, BODY, R, true, BODY_SIG, BODY_SIG},
        VerifyCase{"name_in_capitals", {{"X-RAZORPAY-SIGNATURE", BODY_SIG}}, BODY, R, true, BODY_SIG, BODY_SIG},
        VerifyCase{"upper_case_hex", {{"x-razorpay-signature", upper(BODY_SIG)}}, BODY, R, false, BODY_SIG,
                   upper(BODY_SIG)},
        VerifyCase{"one_char_short", {{"x-razorpay-signature", BODY_SIG.substr(0, 63)}}, BODY, R, false, BODY_SIG,
                   BODY_SIG.substr(0, 63)},
        VerifyCase{"tampered_body", {{"x-razorpay-signature", BODY_SIG}}, BODY + " ", R, false,
                   "45f50c169b07fe7382ba72bc423656df35a18a294a4cb986755a2cd87f9e74fc", BODY_SIG},
        VerifyCase{"first_header_wins", {{"X-Razorpay-Signature", WRONG_SIG}, {"x-razorpay-signature", BODY_SIG}},
                   BODY, R, false, BODY_SIG, WRONG_SIG},
        VerifyCase{"beats_a_valid_stripe_header",
                   {{"stripe-signature", STRIPE_OK}, {"x-razorpay-signature", WRONG_SIG}}, BODY, R, false, BODY_SIG,
                   WRONG_SIG},
        VerifyCase{"empty_body", {{"x-razorpay-signature", EMPTY_BODY_SIG}}, "", R, true, EMPTY_BODY_SIG,
                   EMPTY_BODY_SIG}),
    [](const auto& info) { return std::string(info.param.name); });

// The Stripe header is split at commas and then at the first '='; keys must match exactly, and
// values are trimmed (the test expects tabs, spaces and multi-byte spaces all removed). Pieces
// with no '=' or an unknown key are skipped, and a later t or v1 replaces an earlier one. The
// digest is taken over t, a dot and the body. If trimming leaves t or v1 empty, the header is
// passed over, so GitHub or Generic decides and nothing is received. A space after a comma leaves
// the key as " v1", so v1 stays empty.
INSTANTIATE_TEST_SUITE_P(
    Stripe, VerifySignature,
    testing::Values(
        VerifyCase{"old_timestamp_valid", {{"Stripe-Signature", STRIPE_OK}}, BODY, S, true, STRIPE_SIG, STRIPE_SIG},
        VerifyCase{"other_pieces_ignored",
                   {{"stripe-signature", "junk,v0=abc,t=" + STRIPE_T + ",x=1,v1=" + STRIPE_SIG + ",="}}, BODY, S,
                   true, STRIPE_SIG, STRIPE_SIG},
        VerifyCase{"values_trimmed_of_unicode_space",
                   {{"stripe-signature", "t=\t" + STRIPE_T + " ,v1=\xC2\xA0" + STRIPE_SIG + "\xE2\x80\x83"}}, BODY,
                   S, true, STRIPE_SIG, STRIPE_SIG},
        VerifyCase{"last_v1_counts", {{"stripe-signature", STRIPE_OK + ",v1=" + WRONG_SIG}}, BODY, S, false,
                   STRIPE_SIG, WRONG_SIG},
        VerifyCase{"last_v1_counts_when_right", {{"stripe-signature", "v1=" + WRONG_SIG + "," + STRIPE_OK}}, BODY, S,
                   true, STRIPE_SIG, STRIPE_SIG},
        VerifyCase{"value_split_at_first_equals", {{"stripe-signature", STRIPE_OK + "=="}}, BODY, S, false,
                   STRIPE_SIG, STRIPE_SIG + "=="},
        VerifyCase{"timestamp_is_signed", {{"stripe-signature", "t=1492774578,v1=" + STRIPE_SIG}}, BODY, S, false,
                   "c2e3b6801b29bdb0a972019c004d7ff8212e573aae10e3294a733addd0e331bc", STRIPE_SIG},
        // Unusable headers: treated as absent, so GitHub or Generic decides.
        VerifyCase{"space_after_comma_hides_v1", {{"stripe-signature", "t=" + STRIPE_T + ", v1=" + STRIPE_SIG}},
                   BODY, N, false, BODY_SIG, ""},
        VerifyCase{"space_after_comma_then_github",
                   {{"stripe-signature", "t=" + STRIPE_T + ", v1=" + STRIPE_SIG},
                    {"x-hub-signature-256", "sha256=" + BODY_SIG}},
                   BODY, G, true, BODY_SIG, BODY_SIG},
        VerifyCase{"no_timestamp_then_github",
                   {{"stripe-signature", "v1=" + STRIPE_SIG}, {"X-Hub-Signature-256", "sha256=" + BODY_SIG}}, BODY,
                   G, true, BODY_SIG, BODY_SIG},
        VerifyCase{"blank_timestamp", {{"stripe-signature", "t=   ,v1=" + STRIPE_SIG}}, BODY, N, false, BODY_SIG, ""},
        VerifyCase{"keys_case_sensitive", {{"stripe-signature", "T=" + STRIPE_T + ",V1=" + STRIPE_SIG}}, BODY, N,
                   false, BODY_SIG, ""},
        VerifyCase{"empty_value", {{"stripe-signature", ""}}, BODY, N, false, BODY_SIG, ""},
        VerifyCase{"beats_github",
                   {{"x-hub-signature-256", "sha256=" + WRONG_SIG}, {"stripe-signature", STRIPE_OK}}, BODY, S, true,
                   STRIPE_SIG, STRIPE_SIG}),
    [](const auto& info) { return std::string(info.param.name); });

// Only an exact lower-case "sha256=" is removed; any other prefix stays part of the received value
// and fails the compare. A value that is just the prefix leaves an empty string, which fails on
// length.
INSTANTIATE_TEST_SUITE_P(
    GitHub, VerifySignature,
    testing::Values(
        VerifyCase{"valid", {{"x-hub-signature-256", "sha256=" + BODY_SIG}}, BODY, G, true, BODY_SIG, BODY_SIG},
        VerifyCase{"name_in_mixed_case", {{"X-Hub-Signature-256", "sha256=" + BODY_SIG}}, BODY, G, true, BODY_SIG,
                   BODY_SIG},
        VerifyCase{"no_prefix", {{"x-hub-signature-256", BODY_SIG}}, BODY, G, true, BODY_SIG, BODY_SIG},
        VerifyCase{"prefix_in_capitals_kept", {{"x-hub-signature-256", "SHA256=" + BODY_SIG}}, BODY, G, false,
                   BODY_SIG, "SHA256=" + BODY_SIG},
        VerifyCase{"prefix_only", {{"x-hub-signature-256", "sha256="}}, BODY, G, false, BODY_SIG, ""},
        VerifyCase{"sha1_prefix_kept", {{"x-hub-signature-256", "sha1=" + BODY_SIG}}, BODY, G, false, BODY_SIG,
                   "sha1=" + BODY_SIG},
        VerifyCase{"upper_case_hex", {{"x-hub-signature-256", "sha256=" + upper(BODY_SIG)}}, BODY, G, false,
                   BODY_SIG, upper(BODY_SIG)}),
    [](const auto& info) { return std::string(info.param.name); });

// Header names must match in full, so names that only look alike fall through to Generic. Generic
// still reports the body's digest as expected, with an empty received value and is_valid false.
INSTANTIATE_TEST_SUITE_P(
    Generic, VerifySignature,
    testing::Values(
        VerifyCase{"no_headers", {}, BODY, N, false, BODY_SIG, ""},
        VerifyCase{"unrelated_headers",
                   {{"x-razorpay-signature-x", BODY_SIG}, {"x-hub-signature", "sha1=abc"}, {"signature", BODY_SIG}},
                   BODY, N, false, BODY_SIG, ""},
        VerifyCase{"empty_body", {}, "", N, false, EMPTY_BODY_SIG, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvane::quayhook
