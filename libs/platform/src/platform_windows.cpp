/*
 * Windows implementations of the platform functions: terminal checks, Winsock socket duplication,
 * non-blocking connect, receive and send, and the executable's path. The open-files limit and
 * allocator tuning do nothing here, and reusing the listener's address is refused. Winsock has no
 * per-call "don't wait" flag, so `receive_now` and `send_now` put the socket itself into
 * non-blocking mode on every call, and it stays in that mode afterwards. Errors are reported as
 * Winsock codes in the system category.
 */
#include "platform/platform.hpp"

#include <winsock2.h>
#include <windows.h>
#include <io.h>

#include <cstdio>
#include <string>

namespace talvane::platform {

bool stdout_is_terminal() noexcept { return ::_isatty(::_fileno(stdout)) != 0; }

void enable_terminal_colours() noexcept {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // `GetConsoleMode` fails when output is redirected rather than a console, so the mode is left
    // alone in that case.
    if (out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode))
        ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

// Windows has no per-process descriptor limit for sockets.
void raise_open_files_limit() noexcept {}

void keep_freed_memory() noexcept {}
bool set_open_files_limit(std::uint64_t) noexcept { return false; }

bool listener_reuses_address() noexcept { return false; }

Result<SocketHandle> duplicate_socket(SocketHandle socket) {
    WSAPROTOCOL_INFOW info{};
    // The duplicate is made for this same process. `WSA_FLAG_NO_HANDLE_INHERIT` keeps the copy out
    // of child processes, as close-on-exec does on POSIX.
    if (::WSADuplicateSocketW(static_cast<SOCKET>(socket), ::GetCurrentProcessId(), &info) != 0)
        return Error{"WSADuplicateSocketW failed: " + std::to_string(::WSAGetLastError())};
    const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET) return Error{"WSASocketW failed: " + std::to_string(::WSAGetLastError())};
    return static_cast<SocketHandle>(copy);
}

boost::system::error_code connect_socket(SocketHandle socket, const void* address, std::size_t length) noexcept {
    if (::connect(static_cast<SOCKET>(socket), static_cast<const sockaddr*>(address), static_cast<int>(length)) == 0)
        return {};
    int error = ::WSAGetLastError();
    // Winsock answers a second call on a socket still connecting with WSAEINVAL on older systems.
    if (error == WSAEWOULDBLOCK || error == WSAEINVAL) error = WSAEALREADY;
    return {error, boost::system::system_category()};
}

namespace {
// Winsock has no per-call flag for not waiting, so the socket itself is made non-blocking.
bool make_non_blocking(SOCKET socket, boost::system::error_code& ec) noexcept {
    u_long on = 1;
    if (::ioctlsocket(socket, FIONBIO, &on) == 0) return true;
    ec.assign(::WSAGetLastError(), boost::system::system_category());
    return false;
}
}  // namespace

std::size_t receive_now(SocketHandle socket, void* data, std::size_t size, boost::system::error_code& ec) noexcept {
    const auto s = static_cast<SOCKET>(socket);
    if (!make_non_blocking(s, ec)) return 0;
    // A return of 0 means the peer has closed its side, and it passes through as 0 with `ec`
    // cleared.
    const int n = ::recv(s, static_cast<char*>(data), static_cast<int>(size), 0);
    if (n == SOCKET_ERROR) {
        ec.assign(::WSAGetLastError(), boost::system::system_category());
        return 0;
    }
    ec.clear();
    return static_cast<std::size_t>(n);
}

std::size_t send_now(SocketHandle socket, std::string_view first, std::string_view second,
                     boost::system::error_code& ec) noexcept {
    const auto s = static_cast<SOCKET>(socket);
    if (!make_non_blocking(s, ec)) return 0;
    WSABUF pieces[2] = {{static_cast<ULONG>(first.size()), const_cast<char*>(first.data())},
                        {static_cast<ULONG>(second.size()), const_cast<char*>(second.data())}};
    DWORD sent = 0;
    // `sent` may be less than the two pieces together. Passing one buffer when `second` is empty
    // leaves out the empty piece.
    if (::WSASend(s, pieces, second.empty() ? 1 : 2, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
        ec.assign(::WSAGetLastError(), boost::system::system_category());
        return 0;
    }
    ec.clear();
    return sent;
}

void close_socket(SocketHandle socket) noexcept { ::closesocket(static_cast<SOCKET>(socket)); }

Result<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return Error{"GetModuleFileNameW failed"};
        // A return equal to the buffer size means the path was cut short. The buffer then doubles,
        // for example from 260 to 520 wide characters, and the call is tried again.
        if (n < buffer.size()) {
            buffer.resize(n);
            return Result<std::filesystem::path>(boost::system::in_place_value, std::filesystem::path(buffer));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::uint64_t process_id() noexcept { return ::GetCurrentProcessId(); }

}  // namespace talvane::platform
