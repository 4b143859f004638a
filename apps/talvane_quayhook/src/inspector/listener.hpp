#pragma once
// Binds 127.0.0.1:PORT and hands every accepted connection to a task of its own.

#include "app_state.hpp"
#include "talvane/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace talvane::quayhook {

// "Address already in use (os error 98, address in use)": the system's text, the number, the kind.
[[nodiscard]] std::string describe_os_error(const boost::system::error_code& ec);

// Accept failures that say nothing about the listening socket itself (a peer gone before it was
// taken, descriptors or memory exhausted for a moment): the listener keeps accepting after them.
[[nodiscard]] bool is_transient_accept_error(const boost::system::error_code& ec) noexcept;

// The listening socket on 127.0.0.1:`port`. A second instance on the same port fails to bind.
[[nodiscard]] Result<boost::asio::ip::tcp::acceptor> bind_listener(boost::asio::any_io_executor executor,
                                                                    std::uint16_t port);

// Gives the executor the next accepted connection runs on. Everything the connection does runs
// there, so on a multi-threaded pool it must be a strand.
using ConnectionExecutors = std::function<boost::asio::any_io_executor()>;

// A new strand of `pool` for every connection.
[[nodiscard]] ConnectionExecutors strands_of(boost::asio::any_io_executor pool);

// When an accept failure was last reported, shared by everything accepting from one listening
// socket, so the console gets at most one such line a second.
class AcceptReports {
public:
    // True, and remembered, when the last report is at least a second old.
    [[nodiscard]] bool due() noexcept;

private:
    std::atomic<std::int64_t> last_ns_{std::numeric_limits<std::int64_t>::min()};
};

// Accepts for ever on `acceptor`, one detached task per connection on the executor `executors`
// gives. Comes back only with a non-transient accept failure.
[[nodiscard]] boost::asio::awaitable<Error> accept_connections(boost::asio::ip::tcp::acceptor acceptor,
                                                               std::shared_ptr<const AppState> state,
                                                               ConnectionExecutors executors);
[[nodiscard]] boost::asio::awaitable<Error> accept_connections(boost::asio::ip::tcp::acceptor acceptor,
                                                               std::shared_ptr<const AppState> state,
                                                               ConnectionExecutors executors,
                                                               std::shared_ptr<AcceptReports> reports);

// Accepts for ever from `listening` on `loops` (event loops one thread runs each; the socket
// belongs to the first), each loop serving the connections it takes, so no connection waits for
// another thread to wake up. The first loop accepts always; each of the others takes connections
// too while it or the loop before it is busy, and otherwise sleeps, so that a quiet server wakes one
// thread per connection. Comes back with the first non-transient accept failure of any loop.
[[nodiscard]] boost::asio::awaitable<Error> accept_on_loops(boost::asio::ip::tcp::acceptor listening,
                                                            std::shared_ptr<const AppState> state,
                                                            std::vector<boost::asio::any_io_executor> loops);

// Held while the calling loop builds an answer that takes long (the list of large bodies): the loop
// counts as busy meanwhile, so the next one takes new connections. Does nothing on a thread that
// accept_on_loops does not accept on.
struct AcceptingLoops;
class LargeAnswer {
public:
    LargeAnswer();
    ~LargeAnswer();
    LargeAnswer(const LargeAnswer&) = delete;
    LargeAnswer& operator=(const LargeAnswer&) = delete;

private:
    std::weak_ptr<AcceptingLoops> loops_;
    std::size_t index_ = 0;
};

// Binds, prints the address line, calls `on_bound`, then accepts for ever on every one of `loops`
// as accept_on_loops does. Comes back only with the error of a failed bind or of the first
// non-transient accept failure.
[[nodiscard]] boost::asio::awaitable<Error> run_listener(std::uint16_t port, std::shared_ptr<const AppState> state,
                                                         std::vector<boost::asio::any_io_executor> loops,
                                                         std::function<void()> on_bound = {});

}  // namespace talvane::quayhook
