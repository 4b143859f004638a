/*
 * Checks the banner and closing lines byte for byte. Plain output must contain no escape codes,
 * and coloured output may wrap only the values. The secret line must show a code-point count and
 * never the secret itself, even when every line is joined and searched.
 */
#include "banner.hpp"

#include <gtest/gtest.h>

using namespace talvane::quayhook;

namespace {

// Every line ends with a newline, the last one included, so an empty last line shows up as a
// doubled newline.
std::string join(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

const std::string RULE(80, '=');

TEST(Banner, PlainTextWithoutSecret) {
    // The target is printed exactly as given; banner_lines neither normalises nor strips it.
    EXPECT_EQ(join(banner_lines("http://127.0.0.1:3000", 4040, std::nullopt, false)),
              RULE + "\n"
              "       \xE2\x9A\xA1 OSTRELA TALVANE QUAYHOOK \xE2\x80\x94 WEBHOOK HUB & INSPECTOR \xE2\x9A\xA1\n"
              "   Zero-Cloud, Pure Native C++ Webhook Ingress for Razorpay, Stripe & Shopify\n" +
              RULE + "\n"
              "\xF0\x9F\x8E\xAF Target Forwarding     : http://127.0.0.1:3000\n"
              "\xF0\x9F\x96\xA5\xEF\xB8\x8F  Local Inspector UI   : http://127.0.0.1:4040\n"
              "\xE2\x9A\xA0\xEF\xB8\x8F  Signature Secret     : None provided (use --secret <SECRET> for HMAC checks)\n");
}

TEST(Banner, ColouredValuesOnly) {
    const auto lines = banner_lines("http://h/", 0, std::string("abc"), true);
    // There are seven lines with a secret as well; index 3 is the second rule and is not checked
    // here.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "\x1b[36m" + RULE + "\x1b[0m");
    EXPECT_EQ(lines[1], "\x1b[1;32m       \xE2\x9A\xA1 OSTRELA TALVANE QUAYHOOK \xE2\x80\x94 WEBHOOK HUB & INSPECTOR "
                        "\xE2\x9A\xA1\x1b[0m");
    EXPECT_EQ(lines[2], "\x1b[33m   Zero-Cloud, Pure Native C++ Webhook Ingress for Razorpay, Stripe & Shopify\x1b[0m");
    EXPECT_EQ(lines[4], "\xF0\x9F\x8E\xAF Target Forwarding     : \x1b[1;94mhttp://h/\x1b[0m");
    EXPECT_EQ(lines[5], "\xF0\x9F\x96\xA5\xEF\xB8\x8F  Local Inspector UI   : \x1b[1;37mhttp://127.0.0.1:0\x1b[0m");
    EXPECT_EQ(lines[6], "\xF0\x9F\x94\x91 Signature Secret     : \x1b[32mConfigured (3 chars)\x1b[0m");
    // Without a secret, the hint is dimmed rather than coloured.
    EXPECT_EQ(banner_lines("x", 1, std::nullopt, true)[6],
              "\xE2\x9A\xA0\xEF\xB8\x8F  Signature Secret     : \x1b[2mNone provided (use --secret <SECRET> for HMAC checks)\x1b[0m");
}

TEST(Banner, SecretShowsOnlyItsLengthInCodePoints) {
    const std::string secret = "\xE2\x82\xAC";  // one code point, three bytes
    const auto lines = banner_lines("x", 1, secret, false);
    EXPECT_EQ(lines[6], "\xF0\x9F\x94\x91 Signature Secret     : Configured (1 chars)");
    EXPECT_EQ(banner_lines("x", 1, std::string(), false)[6],
              "\xF0\x9F\x94\x91 Signature Secret     : Configured (0 chars)");
    const auto long_secret = std::string("whsec_topsecret");
    // The whole coloured banner is searched, so the secret may appear in no line, painted or not.
    EXPECT_EQ(join(banner_lines("x", 1, long_secret, true)).find(long_secret), std::string::npos);
}

TEST(Banner, ClosingLines) {
    EXPECT_EQ(join(closing_lines(false)),
              std::string(80, '-') + "\n"
              "\xE2\x9A\xA1 Ready to intercept webhooks! Point Razorpay/Stripe webhooks to your tunnel.\n"
              "\xF0\x9F\x91\x89 Press Ctrl+C to terminate cleanly.\n\n");
    // Only the rule is painted; the message lines carry no escape codes.
    EXPECT_EQ(closing_lines(true)[0], "\x1b[2m" + std::string(80, '-') + "\x1b[0m");
}

}  // namespace
