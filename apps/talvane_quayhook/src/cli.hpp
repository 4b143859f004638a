#pragma once
// The command line and the values start-up derives from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace talvane::quayhook {

inline constexpr std::string_view COMMAND_NAME = "talvane-quayhook";
inline constexpr std::string_view CURRENT_VERSION = "1.0.0";

struct Cli {
    std::string target = "3000";         // a port number or a URL, as typed
    std::uint16_t port = 4040;           // where the inspector and the ingress listen
    std::optional<std::string> secret;   // HMAC secret; an empty one is still present
    bool tunnel = true;                  // the switch can only turn the tunnel on
};

// What the process must do instead of running: print `text` to standard output (help, version)
// or to standard error (a parse error), then exit with `status`.
struct CliExit {
    int status = 0;
    std::string out;
    std::string err;
};

// Parses argv; never exits the process itself.
[[nodiscard]] std::variant<Cli, CliExit> parse_command_line(int argc, const char* const* argv);

// A port number becomes http://127.0.0.1:{port}; http:// and https:// URLs stay as typed;
// anything else gets "http://" in front.
[[nodiscard]] std::string normalize_target(std::string_view target);

// The URL without any trailing "/".
[[nodiscard]] std::string strip_trailing_slashes(std::string_view url);

}  // namespace talvane::quayhook
