#include "inspector/listener.hpp"

#include "inspector/router.hpp"
#include "platform/platform.hpp"
#include "talvane/console.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>

namespace talvane::quayhook {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string_view error_kind(const boost::system::error_code& ec) {
    const std::error_condition condition = ec.default_error_condition();
    if (condition.category() != std::generic_category()) return "other";
    switch (static_cast<std::errc>(condition.value())) {
        case std::errc::address_in_use: return "address in use";
        case std::errc::address_not_available: return "address not available";
        case std::errc::permission_denied: return "permission denied";
        case std::errc::operation_not_permitted: return "permission denied";
        case std::errc::connection_aborted: return "connection aborted";
        case std::errc::connection_reset: return "connection reset";
        case std::errc::interrupted: return "interrupted";
        case std::errc::too_many_files_open: return "too many open files";
        case std::errc::too_many_files_open_in_system: return "too many open files in system";
        case std::errc::no_buffer_space: return "no buffer space";
        case std::errc::not_enough_memory: return "out of memory";
        case std::errc::invalid_argument: return "invalid input";
        default: return "other";
    }
}

// Exhaustion clears only when other connections end: wait a little instead of spinning.
bool is_exhaustion(const boost::system::error_code& ec) {
    const auto condition = ec.default_error_condition();
    return condition == std::errc::too_many_files_open || condition == std::errc::too_many_files_open_in_system ||
           condition == std::errc::no_buffer_space || condition == std::errc::not_enough_memory;
}

constexpr auto EXHAUSTION_PAUSE = std::chrono::milliseconds(50);
constexpr auto ACCEPT_REPORT_INTERVAL = std::chrono::seconds(1);

}  // namespace

std::string describe_os_error(const boost::system::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ", " + std::string(error_kind(ec)) + ")";
}

bool is_transient_accept_error(const boost::system::error_code& ec) noexcept {
    const auto condition = ec.default_error_condition();
    return condition == std::errc::connection_aborted || condition == std::errc::connection_reset ||
           condition == std::errc::interrupted || condition == std::errc::protocol_error ||
           condition == std::errc::operation_would_block || condition == std::errc::resource_unavailable_try_again ||
           is_exhaustion(ec);
}

Result<tcp::acceptor> bind_listener(asio::any_io_executor executor, std::uint16_t port) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec && platform::listener_reuses_address()) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error{describe_os_error(ec)};
    return Result<tcp::acceptor>(boost::system::in_place_value, std::move(acceptor));
}

ConnectionExecutors strands_of(asio::any_io_executor pool) {
    return [pool = std::move(pool)] { return asio::any_io_executor(asio::make_strand(pool)); };
}

bool AcceptReports::due() noexcept {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    const std::int64_t interval = std::chrono::nanoseconds(ACCEPT_REPORT_INTERVAL).count();
    std::int64_t last = last_ns_.load(std::memory_order_relaxed);
    while (last == std::numeric_limits<std::int64_t>::min() || now - last >= interval)
        if (last_ns_.compare_exchange_weak(last, now, std::memory_order_relaxed)) return true;
    return false;
}

asio::awaitable<Error> accept_connections(tcp::acceptor acceptor, std::shared_ptr<const AppState> state,
                                          ConnectionExecutors executors) {
    auto reports = std::make_shared<AcceptReports>();
    co_return co_await accept_connections(std::move(acceptor), std::move(state), std::move(executors),
                                          std::move(reports));
}

asio::awaitable<Error> accept_connections(tcp::acceptor acceptor, std::shared_ptr<const AppState> state,
                                          ConnectionExecutors executors, std::shared_ptr<AcceptReports> reports) {
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        // The connection's socket belongs to its executor from the start.
        const auto executor = executors();
        auto [ec, socket] = co_await acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            asio::co_spawn(executor, serve_connection(std::move(socket), state), asio::detached);
            continue;
        }
        if (!is_transient_accept_error(ec)) co_return Error{describe_os_error(ec)};
        if (reports->due()) console::err_line("[LISTENER] Accept failed, still listening: " + describe_os_error(ec));
        if (is_exhaustion(ec)) {
            pause.expires_after(EXHAUSTION_PAUSE);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
}

namespace {

// An acceptor on `loop` for the socket `listening` listens on, through a handle of its own; none
// where the system cannot give that loop one.
std::optional<tcp::acceptor> second_acceptor_on(const asio::any_io_executor& loop, tcp::acceptor& listening) {
    auto handle = platform::duplicate_socket(static_cast<platform::SocketHandle>(listening.native_handle()));
    if (!handle) return std::nullopt;
    tcp::acceptor acceptor(loop);
    boost::system::error_code ec;
    acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(*handle), ec);
    if (ec) {
        platform::close_socket(*handle);
        return std::nullopt;
    }
    return acceptor;
}

// The first failure of any accepting loop, delivered on the listener's own executor.
struct FirstFailure {
    explicit FirstFailure(const asio::any_io_executor& executor) : arrived(executor) {
        arrived.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer arrived;
    std::optional<Error> error;
};

}  // namespace

asio::awaitable<Error> accept_on_loops(tcp::acceptor listening, std::shared_ptr<const AppState> state,
                                       std::vector<asio::any_io_executor> loops) {
    if (loops.empty()) co_return Error{"no event loop to accept connections on"};
    const auto home = co_await asio::this_coro::executor;
    std::vector<tcp::acceptor> acceptors;
    acceptors.push_back(std::move(listening));
    std::vector<asio::any_io_executor> accepting{loops.front()};
    for (std::size_t i = 1; i < loops.size(); ++i) {
        // Where the system cannot give a loop a handle, the loops that have one serve it all.
        auto acceptor = second_acceptor_on(loops[i], acceptors.front());
        if (!acceptor) continue;
        acceptors.push_back(std::move(*acceptor));
        accepting.push_back(loops[i]);
    }
    auto failure = std::make_shared<FirstFailure>(home);
    auto reports = std::make_shared<AcceptReports>();
    for (std::size_t i = 0; i < accepting.size(); ++i) {
        ConnectionExecutors own_loop = [loop = accepting[i]] { return loop; };
        auto on_failure = [failure, home](std::exception_ptr thrown, Error error) {
            if (thrown) {
                try {
                    std::rethrow_exception(thrown);
                } catch (const std::exception& e) {
                    error = Error{e.what()};
                }
            }
            asio::post(home, [failure, error = std::move(error)]() mutable {
                if (!failure->error) failure->error = std::move(error);
                failure->arrived.cancel();
            });
        };
        asio::co_spawn(accepting[i], accept_connections(std::move(acceptors[i]), state, std::move(own_loop), reports),
                       std::move(on_failure));
    }
    while (!failure->error) {
        auto [ec] = co_await failure->arrived.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
    co_return std::move(*failure->error);
}

asio::awaitable<Error> run_listener(std::uint16_t port, std::shared_ptr<const AppState> state,
                                    std::vector<asio::any_io_executor> loops, std::function<void()> on_bound) {
    if (loops.empty()) co_return Error{"no event loop to accept connections on"};
    auto listening = bind_listener(loops.front(), port);
    if (!listening) co_return listening.error();
    console::out_line("\U0001F680 Webhook Inspector UI & Ingress live at: http://127.0.0.1:" + std::to_string(port));
    if (on_bound) on_bound();
    co_return co_await accept_on_loops(std::move(*listening), std::move(state), std::move(loops));
}

}  // namespace talvane::quayhook
