#pragma once
// The few things that differ between operating systems. Everything else is portable C++ and Boost.

#include "talvane/error.hpp"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace talvane::platform {

// True when standard output is a terminal (not a pipe or a file).
[[nodiscard]] bool stdout_is_terminal() noexcept;

// Lets the terminal interpret ANSI sequences (a no-op where it always does).
void enable_terminal_colours() noexcept;

// Raises the soft limit of open files to the hard limit, so bursts of connections fit.
void raise_open_files_limit() noexcept;

// Sets the soft limit of open files (used by fault tests); false when refused.
bool set_open_files_limit(std::uint64_t soft) noexcept;

// Lets the allocator keep memory it got back instead of returning it to the system at once. Each
// connection frees a 64 KiB read buffer, and each page or list answer a few hundred KiB; returning
// them every time means unmapping pages and flushing every core's TLB, then faulting the pages in
// again for the next connection.
void keep_freed_memory() noexcept;

// Whether a listening socket should set SO_REUSEADDR. On POSIX it only lets a restarted program bind
// while connections it closed linger in TIME-WAIT (a live listener still keeps the port to itself); on
// Windows it would let a second program take a port in use, so it stays off there.
[[nodiscard]] bool listener_reuses_address() noexcept;

// A socket handle is an int on POSIX and a SOCKET (pointer-sized) on Windows.
using SocketHandle = std::intptr_t;

// A second handle to the same open socket, closed on exec; the socket stays open until both are
// closed. Lets each event loop accept from the one listening socket with a handle of its own.
[[nodiscard]] Result<SocketHandle> duplicate_socket(SocketHandle socket);

// Connects a non-blocking socket, or asks how connecting it goes when called again with the same
// address: no error once the connection stands, asio::error::in_progress or already_started while the
// handshake goes on, already_connected on systems that say so, or why connecting failed.
[[nodiscard]] boost::system::error_code connect_socket(SocketHandle socket, const void* address,
                                                       std::size_t length) noexcept;

// Takes what has arrived on a connected socket, without waiting and whatever the socket's mode: the
// number of bytes, 0 once the peer has closed its side, or asio::error::would_block in `ec` when
// nothing is there yet.
[[nodiscard]] std::size_t receive_now(SocketHandle socket, void* data, std::size_t size,
                                      boost::system::error_code& ec) noexcept;

// Sends what a connected socket takes at once of `first` followed by `second`, without waiting and
// whatever the socket's mode: the number of bytes taken, or asio::error::would_block in `ec` when
// none fit.
[[nodiscard]] std::size_t send_now(SocketHandle socket, std::string_view first, std::string_view second,
                                   boost::system::error_code& ec) noexcept;

// Closes a socket handle that nothing else owns.
void close_socket(SocketHandle socket) noexcept;

// Full path of the file the running process was started from.
[[nodiscard]] Result<std::filesystem::path> executable_path();

// The current process identifier.
[[nodiscard]] std::uint64_t process_id() noexcept;

}  // namespace talvane::platform
