// find_tunnel_url on arbitrary output lines: a result starts with "https://", ends with
// ".trycloudflare.com", is a piece of the line, and is never cloudflared's own API endpoint.

#include "fuzz_check.hpp"
#include "talvane_tunnel/cloudflare.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto url = talvane::tunnel::find_tunnel_url(line);
    if (!url) {
        // Nothing is found only when there is no "https://" with the suffix after it, or when that
        // pair is the API endpoint.
        const auto begin = line.find("https://");
        if (begin == std::string_view::npos) return 0;
        const auto suffix = line.find(".trycloudflare.com", begin);
        if (suffix == std::string_view::npos) return 0;
        FUZZ_CHECK(line.substr(begin, suffix + 18 - begin) == "https://api.trycloudflare.com");
        return 0;
    }
    FUZZ_CHECK(url->starts_with("https://"));
    FUZZ_CHECK(url->ends_with(".trycloudflare.com"));
    FUZZ_CHECK(line.find(*url) != std::string_view::npos);
    FUZZ_CHECK(*url != "https://api.trycloudflare.com");
    // It begins at the first "https://" of the line.
    FUZZ_CHECK(line.find(*url) == line.find("https://"));
    return 0;
}
