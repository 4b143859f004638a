#pragma once
// The banner printed at start-up and the lines that close it once the tunnel step is over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvane::quayhook {

// Lines 1 to 7 of the banner, painted when `colours` is on. Only the secret's length is shown.
[[nodiscard]] std::vector<std::string> banner_lines(std::string_view forwarding_base_url, std::uint16_t port,
                                                    const std::optional<std::string>& secret, bool colours);
// The closing lines, the last of them empty.
[[nodiscard]] std::vector<std::string> closing_lines(bool colours);

// Both print on standard output with the process-wide colour decision.
void print_banner(std::string_view forwarding_base_url, std::uint16_t port, const std::optional<std::string>& secret);
void print_closing_lines();

}  // namespace talvane::quayhook
