#pragma once
// The public tunnel: runs cloudflared's quick tunnel for the inspector port, finds the public URL it
// announces on its standard error, and leaves it running for the life of the program.

#include "talvane/console.hpp"
#include "talvane/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvane::tunnel {

// End of a quick-tunnel URL inside one of cloudflared's lines.
inline constexpr std::string_view QUICK_TUNNEL_SUFFIX = ".trycloudflare.com";
// Used as "https://node-{port}.tunnel." + FALLBACK_TUNNEL_DOMAIN when cloudflared names no URL in time.
inline constexpr std::string_view FALLBACK_TUNNEL_DOMAIN = "quayhook.ostrela.dev";

struct TunnelLimits {
    std::chrono::milliseconds line_wait{500};           // on each line read from cloudflared's stderr
    std::chrono::milliseconds discovery_limit{15'000};  // overall, counted from just after the start
};

// The text from the first "https://" through the first QUICK_TUNNEL_SUFFIX after it, or nothing when
// the line holds no such pair. cloudflared's own API endpoint ("https://api.trycloudflare.com", named
// in its error lines) is not a tunnel URL and gives nothing.
[[nodiscard]] std::optional<std::string> find_tunnel_url(std::string_view line);

// "https://node-{port}.tunnel." + FALLBACK_TUNNEL_DOMAIN.
[[nodiscard]] std::string fallback_tunnel_url(std::uint16_t port);

// The running cloudflared process and its output pipes. Dropping it never stops the process.
class TunnelChild;

struct ActiveTunnel {
    std::string public_url;  // discovered, or the fallback URL
    std::unique_ptr<TunnelChild> child;

    ActiveTunnel();  // empty: no URL, no child
    ActiveTunnel(std::string url, std::unique_ptr<TunnelChild> running);
    ActiveTunnel(ActiveTunnel&&) noexcept;
    ActiveTunnel& operator=(ActiveTunnel&&) noexcept;
    ~ActiveTunnel();
};

// Starts "cloudflared tunnel --url http://localhost:{port} --no-autoupdate" (found on PATH) and reads
// its stderr until it names its URL, a line wait passes in silence, or the discovery limit is over.
// The process and its pipes are bound to `background`. Prints nothing. Fails only when cloudflared
// cannot be started.
[[nodiscard]] boost::asio::awaitable<Result<ActiveTunnel>> start_tunnel(std::uint16_t port,
                                                                      boost::asio::any_io_executor background,
                                                                      TunnelLimits limits = {});

// Hands the child to tasks on `background` that drain and discard both of its output pipes (so it
// never blocks on a full pipe nor dies on a closed one) and wait for it to exit. Nothing stops it.
void keep_running(ActiveTunnel tunnel, boost::asio::any_io_executor background);

// Where the tunnel step writes its lines: standard output, coloured by the process-wide decision,
// unless a caller (a test) says otherwise.
struct StepConsole {
    std::function<void(std::string_view)> print_line = console::out_line;  // one whole line, no line feed
    std::optional<bool> colours;                                            // nothing: the process-wide decision
};

// The start-up tunnel step: prints its opening line, starts the tunnel, prints the URL or the
// fallback-mode notice, and keeps the child running on `background`. Never fails.
boost::asio::awaitable<void> run_tunnel_step(std::uint16_t port, boost::asio::any_io_executor background,
                                             TunnelLimits limits = {}, StepConsole console = {});

}  // namespace talvane::tunnel
