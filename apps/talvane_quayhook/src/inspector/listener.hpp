#pragma once
// Binds 127.0.0.1:PORT and hands every accepted connection to a task of its own.

#include "app_state.hpp"
#include "talvane/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

// Accepts for ever on `acceptor`, one detached task per connection on the executor `executors`
// gives. Comes back only with a non-transient accept failure.
[[nodiscard]] boost::asio::awaitable<Error> accept_connections(boost::asio::ip::tcp::acceptor acceptor,
                                                               std::shared_ptr<const AppState> state,
                                                               ConnectionExecutors executors);

// Binds, prints the address line, calls `on_bound`, then accepts for ever; connection tasks run on
// the executors `executors` gives. Comes back only with the error of a failed bind or of a
// non-transient accept failure.
[[nodiscard]] boost::asio::awaitable<Error> run_listener(std::uint16_t port, std::shared_ptr<const AppState> state,
                                                         ConnectionExecutors executors,
                                                         std::function<void()> on_bound = {});

}  // namespace talvane::quayhook
