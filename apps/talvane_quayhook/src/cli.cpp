/*
 * Turns argv into either a Cli value or a CliExit that says what to print and which status to exit
 * with. It uses CLI11, with its output captured in string streams rather than the process streams.
 * Ports are checked by one local decimal parser, both inside the option validator and again after
 * parsing. Two string helpers then derive the forwarding base URL from the typed target.
 */
#include "cli.hpp"

#include "talvane/text.hpp"

#include <CLI/CLI.hpp>

#include <sstream>

namespace talvane::quayhook {
namespace {

// Decimal digits only (an optional "+"), 0 to 65535: CLI11's own integer parsing would also take
// hexadecimal and octal forms.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // parse_u64 rejects anything that is not decimal, so " 3000" and "0x10" give nullopt, while
    // "+0300" gives 300.
    const auto value = text::parse_u64(text);
    // Values above 65535 are refused before the narrowing cast, so "65536" cannot wrap around to
    // 0.
    if (!value || *value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

}  // namespace

std::variant<Cli, CliExit> parse_command_line(int argc, const char* const* argv) {
    Cli cli;
    // The port is kept as text so that the validator, not CLI11's integer parsing, decides what
    // counts as a port.
    std::string port_text = "4040";
    std::string secret;

    CLI::App app{"Zero-Cloud Payment Gateway Webhook Hub & Inspector", std::string(COMMAND_NAME)};
    app.set_version_flag("-V,--version", std::string(COMMAND_NAME) + " " + std::string(CURRENT_VERSION));
    // capture_default_str puts the initial "3000" into the help text as TARGET=3000.
    app.add_option("-t,--target", cli.target,
                   "Target local service to forward webhooks to (e.g., 3000, 8000, or http://127.0.0.1:3000)")
        ->type_name("TARGET")
        ->capture_default_str();
    app.add_option("-p,--port", port_text, "Local inspector dashboard port")
        ->type_name("PORT")
        ->default_str("4040")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                // Returning an empty string tells CLI11 the value passed; any other text becomes
                // the parse error.
                return parse_port(value) ? std::string() : "Value " + value + " is not a port number (0 to 65535)";
            },
            ""));
    auto* secret_option =
        app.add_option("-s,--secret", secret, "Webhook secret for HMAC signature verification (Razorpay / Stripe secret)")
            ->type_name("SECRET");
    const std::string tunnel_help = "Auto-spawn Talvane Tunnel edge ingress";
    // disable_flag_override turns "--tunnel=off" into a parse error instead of accepting a value.
    app.add_flag("--tunnel", tunnel_help)->disable_flag_override();

    std::ostringstream out, err;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit writes help and version text to `out` and error text to `err`. A help or
        // version request maps to 0, and any failure maps to 2.
        const int code = app.exit(e, out, err);
        return CliExit{code == 0 ? 0 : 2, out.str(), err.str()};
    }
    // There is always a value here: any typed port already passed the validator, and the default
    // "4040" parses.
    cli.port = *parse_port(port_text);
    // Testing the occurrence count rather than the text keeps `-s ""` as a present, empty secret.
    if (secret_option->count() > 0) cli.secret = secret;
    cli.tunnel = true;
    return cli;
}

std::string normalize_target(std::string_view target) {
    if (target.starts_with("http://") || target.starts_with("https://")) return std::string(target);
    if (const auto port = parse_port(target)) return "http://127.0.0.1:" + std::to_string(*port);
    return "http://" + std::string(target);
}

std::string strip_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

}  // namespace talvane::quayhook
