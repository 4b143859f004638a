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
    if (::WSADuplicateSocketW(static_cast<SOCKET>(socket), ::GetCurrentProcessId(), &info) != 0)
        return Error{"WSADuplicateSocketW failed: " + std::to_string(::WSAGetLastError())};
    const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET) return Error{"WSASocketW failed: " + std::to_string(::WSAGetLastError())};
    return static_cast<SocketHandle>(copy);
}

void close_socket(SocketHandle socket) noexcept { ::closesocket(static_cast<SOCKET>(socket)); }

Result<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return Error{"GetModuleFileNameW failed"};
        if (n < buffer.size()) {
            buffer.resize(n);
            return Result<std::filesystem::path>(boost::system::in_place_value, std::filesystem::path(buffer));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::uint64_t process_id() noexcept { return ::GetCurrentProcessId(); }

}  // namespace talvane::platform
