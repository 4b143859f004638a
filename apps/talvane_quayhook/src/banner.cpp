/*
 * Builds the start-up banner and the closing lines as plain string vectors, and prints them
 * through the console. Escape codes are added only when the caller asks for colours. Building is
 * kept apart from printing, so the same lines can be compared without a terminal. The print
 * functions read the process-wide colour decision and write one line per entry.
 */
#include "banner.hpp"

#include "talvane/console.hpp"
#include "talvane/text.hpp"

namespace talvane::quayhook {

using console::Colour;
using console::Look;
using console::paint;

std::vector<std::string> banner_lines(std::string_view forwarding_base_url, std::uint16_t port,
                                      const std::optional<std::string>& secret, bool colours) {
    const std::string rule(80, '=');
    std::vector<std::string> lines;
    // Both branches produce seven lines: four header lines, then the target, the inspector URL and
    // one secret line.
    lines.reserve(7);
    lines.push_back(paint(rule, {Colour::cyan}, colours));
    // The second field of the Look makes the text bold. Only the painted runs get escape codes, so
    // labels such as "Target Forwarding" stay plain.
    lines.push_back(paint("       \u26A1 OSTRELA TALVANE QUAYHOOK \u2014 WEBHOOK HUB & INSPECTOR \u26A1",
                          {Colour::green, true}, colours));
    lines.push_back(paint("   Zero-Cloud, Pure Native C++ Webhook Ingress for Razorpay, Stripe & Shopify",
                          {Colour::yellow}, colours));
    lines.push_back(paint(rule, {Colour::cyan}, colours));
    lines.push_back("\U0001F3AF Target Forwarding     : " +
                    paint(forwarding_base_url, {Colour::bright_blue, true}, colours));
    lines.push_back("\U0001F5A5\uFE0F  Local Inspector UI   : " +
                    paint("http://127.0.0.1:" + std::to_string(port), {Colour::white, true}, colours));
    if (secret) {
        // This counts code points, not bytes, so a three-byte character counts once. Only the
        // count reaches the output, never the secret's text, and a present but empty secret still
        // reads "Configured (0 chars)".
        const auto chars = text::count_code_points(*secret);
        lines.push_back("\U0001F511 Signature Secret     : " +
                        paint("Configured (" + std::to_string(chars) + " chars)", {Colour::green}, colours));
    } else {
        lines.push_back("\u26A0\uFE0F  Signature Secret     : " +
                        paint("None provided (use --secret <SECRET> for HMAC checks)", {Colour::none, false, true},
                              colours));
    }
    return lines;
}

std::vector<std::string> closing_lines(bool colours) {
    return {
        paint(std::string(80, '-'), {Colour::none, false, true}, colours),
        "\u26A1 Ready to intercept webhooks! Point Razorpay/Stripe webhooks to your tunnel.",
        "\U0001F449 Press Ctrl+C to terminate cleanly.",
        "",
    };
}

void print_banner(std::string_view forwarding_base_url, std::uint16_t port, const std::optional<std::string>& secret) {
    // The colour decision is read on each call, not stored.
    for (const auto& line : banner_lines(forwarding_base_url, port, secret, console::colours_enabled()))
        console::out_line(line);
}

void print_closing_lines() {
    for (const auto& line : closing_lines(console::colours_enabled())) console::out_line(line);
}

}  // namespace talvane::quayhook
