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

// The first failure of any accepting loop, delivered on the listener's own executor.
struct FirstFailure {
    explicit FirstFailure(const asio::any_io_executor& executor) : arrived(executor) {
        arrived.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer arrived;
    std::optional<Error> error;
};

// A loop counts as busy from this much work on: the connection it has just taken and one more.
constexpr int BUSY_AT = 2;

}  // namespace

// One loop's part in accepting from the shared listening socket. The first loop's accept task owns
// the socket itself; each other loop has a handle of its own, which its reactor watches only while
// the loop accepts, since a watched handle wakes the loop at every connection, whoever takes it;
// otherwise the handle waits here. Nothing here belongs to a loop, so the loops may be torn down in
// any order.
struct AcceptingLoop {
    explicit AcceptingLoop(asio::any_io_executor executor) : executor(std::move(executor)) {}
    AcceptingLoop(asio::any_io_executor executor, platform::SocketHandle handle)
        : executor(std::move(executor)), unwatched(handle) {}
    ~AcceptingLoop() {
        if (unwatched) platform::close_socket(*unwatched);
    }
    AcceptingLoop(const AcceptingLoop&) = delete;
    AcceptingLoop& operator=(const AcceptingLoop&) = delete;

    asio::any_io_executor executor;
    // The handle, while the loop does not accept.
    std::optional<platform::SocketHandle> unwatched;
    // Connections it serves, plus the large answers it is building.
    std::atomic<int> load{0};
    // Its accept task runs, or has been sent on its way.
    std::atomic<bool> accepting{false};
    // Its reactor refused the handle: the loops before take every connection.
    std::atomic<bool> unable{false};
};

// The loops accepting from one listening socket. The first accepts always; each of the others
// accepts while it or the loop before it is busy, and sleeps otherwise. A loop that sleeps is never
// woken for a connection another loop takes, so a quiet server pays for one wake-up per connection.
struct AcceptingLoops : std::enable_shared_from_this<AcceptingLoops> {
    std::vector<std::unique_ptr<AcceptingLoop>> loops;
    std::shared_ptr<const AppState> state;
    AcceptReports reports;
    asio::any_io_executor home;
    std::shared_ptr<FirstFailure> failure;

    // Starts loop `index` accepting, unless it already is; the first loop from `listening`.
    void start(std::size_t index, std::optional<tcp::acceptor> listening = std::nullopt);
    // After loop `index` took on more work: when that made it busy, the next loop accepts too.
    void share_if_busy(std::size_t index);
};

namespace {

// The loops that the calling thread runs, and which of them, while it accepts for them.
thread_local std::weak_ptr<AcceptingLoops> this_threads_loops;
thread_local std::size_t this_threads_index = 0;

// A loop after the first goes on accepting while it or the loop before it is busy: leaving as soon
// as the loop before has a moment to spare would only bring it back at the next connection.
bool still_needed(AcceptingLoop& self, const AcceptingLoop& before) {
    if (before.load.load() >= BUSY_AT || self.load.load() >= BUSY_AT) return true;
    self.accepting.store(false);
    // The loop before may have become busy in between and seen this one still accepting.
    return before.load.load() >= BUSY_AT && !self.accepting.exchange(true);
}

// Accepts on loop `index` until a failure that is not transient, or, on a loop after the first,
// until neither it nor the loop before is busy. The first loop's task is given the listening socket.
asio::awaitable<std::optional<Error>> accept_on(std::shared_ptr<AcceptingLoops> all, std::size_t index,
                                                std::optional<tcp::acceptor> listening) {
    AcceptingLoop& self = *all->loops[index];
    AcceptingLoop* const before = index > 0 ? all->loops[index - 1].get() : nullptr;
    this_threads_loops = all;
    this_threads_index = index;
    tcp::acceptor acceptor(self.executor);
    if (listening) {
        acceptor = std::move(*listening);
    } else {
        boost::system::error_code watch_ec = asio::error::bad_descriptor;
        if (self.unwatched)
            acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(*self.unwatched), watch_ec);
        if (watch_ec) {
            // The loops before take every connection.
            self.unable.store(true);
            self.accepting.store(false);
            co_return std::nullopt;
        }
        self.unwatched.reset();
    }
    asio::steady_timer pause(self.executor);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            self.load.fetch_add(1);
            asio::co_spawn(self.executor, serve_connection(std::move(socket), all->state),
                           [all, &self](std::exception_ptr) { self.load.fetch_sub(1); });
            all->share_if_busy(index);
            if (before != nullptr && !still_needed(self, *before)) {
                boost::system::error_code release_ec;
                const auto handle = acceptor.release(release_ec);
                if (!release_ec) self.unwatched = static_cast<platform::SocketHandle>(handle);
                co_return std::nullopt;
            }
            continue;
        }
        if (!is_transient_accept_error(ec)) co_return Error{describe_os_error(ec)};
        if (all->reports.due()) console::err_line("[LISTENER] Accept failed, still listening: " + describe_os_error(ec));
        if (is_exhaustion(ec)) {
            pause.expires_after(EXHAUSTION_PAUSE);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
}

}  // namespace

void AcceptingLoops::start(std::size_t index, std::optional<tcp::acceptor> listening) {
    if (loops[index]->accepting.exchange(true)) return;
    auto on_end = [failure = failure, home = home](std::exception_ptr thrown, std::optional<Error> error) {
        if (!thrown && !error) return;
        if (thrown) {
            try {
                std::rethrow_exception(thrown);
            } catch (const std::exception& e) {
                error = Error{e.what()};
            }
        }
        asio::post(home, [failure, error = std::move(*error)]() mutable {
            if (!failure->error) failure->error = std::move(error);
            failure->arrived.cancel();
        });
    };
    asio::co_spawn(loops[index]->executor, accept_on(shared_from_this(), index, std::move(listening)),
                   std::move(on_end));
}

void AcceptingLoops::share_if_busy(std::size_t index) {
    if (index + 1 < loops.size() && !loops[index + 1]->unable.load() && loops[index]->load.load() >= BUSY_AT)
        start(index + 1);
}

LargeAnswer::LargeAnswer() {
    auto loops = this_threads_loops.lock();
    if (!loops) return;
    loops_ = loops;
    index_ = this_threads_index;
    loops->loops[index_]->load.fetch_add(1);
    loops->share_if_busy(index_);
}

LargeAnswer::~LargeAnswer() {
    if (auto loops = loops_.lock()) loops->loops[index_]->load.fetch_sub(1);
}

asio::awaitable<Error> accept_on_loops(tcp::acceptor listening, std::shared_ptr<const AppState> state,
                                       std::vector<asio::any_io_executor> loops) {
    if (loops.empty()) co_return Error{"no event loop to accept connections on"};
    const auto home = co_await asio::this_coro::executor;
    auto all = std::make_shared<AcceptingLoops>();
    all->state = std::move(state);
    all->home = home;
    all->failure = std::make_shared<FirstFailure>(home);
    const auto socket = static_cast<platform::SocketHandle>(listening.native_handle());
    all->loops.push_back(std::make_unique<AcceptingLoop>(loops.front()));
    for (std::size_t i = 1; i < loops.size(); ++i) {
        // Where the system cannot give a loop a handle, the loops that have one serve it all.
        if (auto handle = platform::duplicate_socket(socket))
            all->loops.push_back(std::make_unique<AcceptingLoop>(loops[i], *handle));
    }
    const auto failure = all->failure;
    all->start(0, std::move(listening));
    all.reset();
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
