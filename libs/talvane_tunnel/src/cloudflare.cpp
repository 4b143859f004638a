#include "talvane_tunnel/cloudflare.hpp"

#include "talvane/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2.hpp>

#include <array>
#include <exception>
#include <utility>
#include <vector>

namespace talvane::tunnel {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view URL_PREFIX = "https://";
// cloudflared names this endpoint in its error line when it cannot create a tunnel.
constexpr std::string_view QUICK_TUNNEL_API = "https://api.trycloudflare.com";
// A longer line without a line feed is dropped in pieces of this size, so a child that never ends
// its line cannot grow our memory during discovery.
constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

Error spawn_failure(const boost::system::error_code& ec) {
    return Error{"Failed to spawn cloudflared tunnel engine (is cloudflared on PATH?): " + ec.message()};
}

// The child outlives its handle: dropping the handle (when discovery is abandoned or the runtime is
// torn down) lets go of the process instead of killing it, which Process v2 would otherwise do.
struct ChildProcess {
    bp::process process;

    explicit ChildProcess(bp::process started) : process(std::move(started)) {}
    ChildProcess(ChildProcess&&) = default;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess() {
        if (process.is_open()) process.detach();
    }
};

enum class ReadKind { line, silent, overlong, ended };

struct LineRead {
    ReadKind kind;
    std::string line;  // for ReadKind::line: without its line feed and a carriage return before it
};

// Lines of the child's stderr. A final piece without a line feed is a line too.
class LineReader {
public:
    explicit LineReader(asio::readable_pipe& pipe) : pipe_(pipe) {}

    // The next line, or ReadKind::silent when none is complete within `wait`.
    asio::awaitable<LineRead> next(std::chrono::milliseconds wait) {
        if (ended_) co_return LineRead{ReadKind::ended, {}};
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        // as_tuple on the read: `||` waits for the first branch that succeeds, so a throwing end of
        // stream would make it sit out the whole timer.
        auto first = co_await (asio::async_read_until(pipe_, asio::dynamic_buffer(pending_, MAX_LINE_BYTES), '\n',
                                                      asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::use_awaitable));
        if (first.index() == 1) co_return LineRead{ReadKind::silent, {}};
        const auto [ec, n] = std::get<0>(first);
        if (!ec) {
            std::string line = pending_.substr(0, n - 1);
            pending_.erase(0, n);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            co_return LineRead{ReadKind::line, std::move(line)};
        }
        if (ec == asio::error::not_found) {
            pending_.clear();
            co_return LineRead{ReadKind::overlong, {}};
        }
        // End of stream or a broken pipe: nothing more will arrive.
        ended_ = true;
        if (pending_.empty()) co_return LineRead{ReadKind::ended, {}};
        co_return LineRead{ReadKind::line, std::exchange(pending_, {})};
    }

private:
    asio::readable_pipe& pipe_;
    std::string pending_;  // bytes read past the last line handed out
    bool ended_ = false;
};

// The URL cloudflared announces on `err`, or nothing after a silent line wait or once the discovery
// limit has passed.
asio::awaitable<std::optional<std::string>> discover_url(asio::readable_pipe& err, TunnelLimits limits) {
    const auto start = Clock::now();
    LineReader reader(err);
    for (;;) {
        LineRead read = co_await reader.next(limits.line_wait);
        switch (read.kind) {
        case ReadKind::silent:
            co_return std::nullopt;
        case ReadKind::line:
            if (text::is_valid_utf8(read.line)) {
                if (auto url = find_tunnel_url(read.line)) co_return url;
            }
            break;
        case ReadKind::overlong:
            break;
        case ReadKind::ended: {
            // A closed stream answers every read at once; wait out the limit instead of spinning on it.
            asio::steady_timer timer(co_await asio::this_coro::executor, start + limits.discovery_limit);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            break;
        }
        }
        if (Clock::now() - start > limits.discovery_limit) co_return std::nullopt;
    }
}

// Reads and discards until the pipe ends; the scratch buffer is reused, so memory stays flat.
asio::awaitable<void> drain(asio::readable_pipe pipe) {
    std::array<char, 16 * 1024> scratch;
    for (;;) {
        const auto [ec, n] = co_await pipe.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

// Waits for the exit (no polling) and lets go of the handle; the exit status is of no interest.
asio::awaitable<void> watch_child(ChildProcess child) {
    co_await child.process.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

class TunnelChild {
public:
    TunnelChild(ChildProcess running, asio::readable_pipe out, asio::readable_pipe err)
        : child(std::move(running)), out(std::move(out)), err(std::move(err)) {}

    ChildProcess child;
    asio::readable_pipe out;
    asio::readable_pipe err;
};

ActiveTunnel::ActiveTunnel() = default;
ActiveTunnel::ActiveTunnel(std::string url, std::unique_ptr<TunnelChild> running)
    : public_url(std::move(url)), child(std::move(running)) {}
ActiveTunnel::ActiveTunnel(ActiveTunnel&&) noexcept = default;
ActiveTunnel& ActiveTunnel::operator=(ActiveTunnel&&) noexcept = default;
ActiveTunnel::~ActiveTunnel() = default;

std::optional<std::string> find_tunnel_url(std::string_view line) {
    const auto begin = line.find(URL_PREFIX);
    if (begin == std::string_view::npos) return std::nullopt;
    const auto suffix = line.find(QUICK_TUNNEL_SUFFIX, begin);
    if (suffix == std::string_view::npos) return std::nullopt;
    const std::string_view url = line.substr(begin, suffix + QUICK_TUNNEL_SUFFIX.size() - begin);
    if (url == QUICK_TUNNEL_API) return std::nullopt;
    return std::string(url);
}

std::string fallback_tunnel_url(std::uint16_t port) {
    return "https://node-" + std::to_string(port) + ".tunnel." + std::string(FALLBACK_TUNNEL_DOMAIN);
}

asio::awaitable<Result<ActiveTunnel>> start_tunnel(std::uint16_t port, asio::any_io_executor background,
                                                   TunnelLimits limits) {
    const bp::filesystem::path program = bp::environment::find_executable("cloudflared");
    if (program.empty()) co_return spawn_failure(make_error_code(boost::system::errc::no_such_file_or_directory));

    asio::readable_pipe out(background);
    asio::readable_pipe err(background);
    const std::vector<std::string> args{"tunnel", "--url", "http://localhost:" + std::to_string(port),
                                        "--no-autoupdate"};
    boost::system::error_code ec;
    // process_stdio lives only for this call: our copies of the pipes' write ends close with it, so
    // the reads see the end of the streams when the child closes them. Standard input is inherited.
    bp::process started =
        bp::default_process_launcher()(background, ec, program, args, bp::process_stdio{{}, out, err});
    if (ec) co_return spawn_failure(ec);
    ChildProcess child(std::move(started));

    std::optional<std::string> url = co_await discover_url(err, limits);
    co_return ActiveTunnel(url ? std::move(*url) : fallback_tunnel_url(port),
                           std::make_unique<TunnelChild>(std::move(child), std::move(out), std::move(err)));
}

void keep_running(ActiveTunnel tunnel, asio::any_io_executor background) {
    if (!tunnel.child) return;
    TunnelChild& running = *tunnel.child;
    asio::co_spawn(background, drain(std::move(running.err)), asio::detached);
    asio::co_spawn(background, drain(std::move(running.out)), asio::detached);
    asio::co_spawn(background, watch_child(std::move(running.child)), asio::detached);
}

asio::awaitable<void> run_tunnel_step(std::uint16_t port, asio::any_io_executor background, TunnelLimits limits,
                                      StepConsole out) {
    out.print_line("🌐 Initializing 0-RTT Talvane Tunnel to Cloudflare Edge...");
    std::optional<Result<ActiveTunnel>> started;
    try {
        started.emplace(co_await start_tunnel(port, background, limits));
    } catch (const std::exception& e) {
        // Start-up goes on whatever happens here; the notice says what went wrong.
        started.emplace(Error{e.what()});
    }
    if (!*started) {
        out.print_line("⚠️  Local fallback mode (Quick tunnel notice: " + started->error().message + ")");
        co_return;
    }
    const console::Look url_look{console::Colour::bright_cyan, true, false, true};
    const std::string& url = (*started)->public_url;
    out.print_line("✅ Talvane Tunnel Edge ingress active!");
    out.print_line("🌍 Public Webhook URL : " +
                   (out.colours ? console::paint(url, url_look, *out.colours) : console::paint(url, url_look)));
    keep_running(std::move(**started), std::move(background));
}

}  // namespace talvane::tunnel
