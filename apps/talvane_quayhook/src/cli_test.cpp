/*
 * Exercises parse_command_line through a helper that builds argv from strings. A parameterised
 * table covers help, version and rejected input. Further tests cover the defaults, explicit values
 * and the chain of normalize_target followed by strip_trailing_slashes.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace talvane::quayhook;

namespace {

std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
    // argv[0] holds the program name, which CLI11 skips.
    args.insert(args.begin(), "talvane-quayhook");
    std::vector<const char*> argv;
    // The pointers refer to the strings held in `args`, which stay alive until parse_command_line
    // returns.
    for (const auto& a : args) argv.push_back(a.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_contains;
    std::string err_contains;
};
// This lets gtest report a failing case by its name instead of dumping its bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class CommandLineExit : public testing::TestWithParam<ExitCase> {};

TEST_P(CommandLineExit, PrintsAndExitsWithStatus) {
    const auto result = parse(GetParam().args);
    const auto* exit = std::get_if<CliExit>(&result);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, GetParam().status);
    EXPECT_NE(exit->out.find(GetParam().out_contains), std::string::npos) << exit->out;
    EXPECT_NE(exit->err.find(GetParam().err_contains), std::string::npos) << exit->err;
    // On success the text goes only to `out`; on failure it goes only to `err`.
    if (GetParam().status == 0) {
        EXPECT_TRUE(exit->err.empty());
    } else {
        EXPECT_TRUE(exit->out.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineExit, testing::Values(
    ExitCase{"help_long", {"--help"}, 0, "Zero-Cloud Payment Gateway Webhook Hub & Inspector\n", ""},
    ExitCase{"help_short", {"-h"}, 0, "-t,--target TARGET=3000", ""},
    ExitCase{"version_long", {"--version"}, 0, "talvane-quayhook 1.0.0\n", ""},
    ExitCase{"version_short", {"-V"}, 0, "talvane-quayhook 1.0.0\n", ""},
    ExitCase{"port_too_big", {"--port", "65536"}, 2, "", "--port"},
    ExitCase{"port_negative", {"-p", "-1"}, 2, "", "Run with --help"},
    ExitCase{"port_letters", {"--port", "abc"}, 2, "", "abc"},
    ExitCase{"port_hex", {"--port", "0x10"}, 2, "", "0x10"},
    ExitCase{"port_missing_value", {"--port"}, 2, "", "--port"},
    ExitCase{"unknown_option", {"--verbose"}, 2, "", "--verbose"},
    ExitCase{"positional", {"extra"}, 2, "", "extra"},
    ExitCase{"target_missing_value", {"-t"}, 2, "", "--target"},
    ExitCase{"tunnel_takes_no_value", {"--tunnel=off"}, 2, "", "tunnel"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, HelpListsEveryOptionWithItsTextAndDefaults) {
    const auto out = std::get<CliExit>(parse({"--help"})).out;
    // The defaults must appear in the help as TARGET=3000 and PORT=4040.
    for (const char* piece : {
             "-t,--target TARGET=3000", "Target local service to forward webhooks to (e.g., 3000, 8000, or http://127.0.0.1:3000)",
             "-p,--port PORT=4040", "Local inspector dashboard port",
             "-s,--secret SECRET", "Webhook secret for HMAC signature verification (Razorpay / Stripe secret)",
             "--tunnel", "Auto-spawn Talvane Tunnel edge ingress", "-V,--version", "-h,--help"})
        EXPECT_NE(out.find(piece), std::string::npos) << piece;
}

TEST(CommandLine, DefaultsAndValues) {
    const auto none = std::get<Cli>(parse({}));
    EXPECT_EQ(none.target, "3000");
    EXPECT_EQ(none.port, 4040);
    EXPECT_FALSE(none.secret);
    EXPECT_TRUE(none.tunnel);

    // Port 0 passes the range check, and `-s ""` gives a present, empty secret.
    const auto all = std::get<Cli>(parse({"-t", "http://h/", "-p", "0", "-s", "", "--tunnel"}));
    EXPECT_EQ(all.target, "http://h/");
    EXPECT_EQ(all.port, 0);
    ASSERT_TRUE(all.secret);
    EXPECT_EQ(*all.secret, "");  // an empty secret is still a secret
    EXPECT_TRUE(all.tunnel);

    EXPECT_EQ(std::get<Cli>(parse({"--port", "65535"})).port, 65535);
    // Non-ASCII secret bytes pass through unchanged.
    EXPECT_EQ(std::get<Cli>(parse({"--secret", "s3cr\xC3\xA9t"})).secret, "s3cr\xC3\xA9t");
}

struct TargetCase {
    const char* typed;
    const char* base_url;
    const char* target_url;
};

TEST(NormalizeTarget, Cases) {
    // Each row gives the typed text, what normalize_target returns for it, and that result after
    // strip_trailing_slashes.
    const TargetCase cases[] = {
        {"3000", "http://127.0.0.1:3000", "http://127.0.0.1:3000"},
        {"8000", "http://127.0.0.1:8000", "http://127.0.0.1:8000"},
        {"+0300", "http://127.0.0.1:300", "http://127.0.0.1:300"},
        {"0", "http://127.0.0.1:0", "http://127.0.0.1:0"},
        {"65535", "http://127.0.0.1:65535", "http://127.0.0.1:65535"},
        {"65536", "http://65536", "http://65536"},
        {" 3000", "http:// 3000", "http:// 3000"},
        {"localhost:8000", "http://localhost:8000", "http://localhost:8000"},
        {"HTTP://x", "http://HTTP://x", "http://HTTP://x"},
        {"http://127.0.0.1:3000/api/", "http://127.0.0.1:3000/api/", "http://127.0.0.1:3000/api"},
        {"https://host//", "https://host//", "https://host"},
        {"", "http://", "http:"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_target(c.typed), c.base_url) << c.typed;
        EXPECT_EQ(strip_trailing_slashes(normalize_target(c.typed)), c.target_url) << c.typed;
    }
}

}  // namespace
