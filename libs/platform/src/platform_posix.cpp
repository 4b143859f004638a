#include "platform/platform.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <system_error>

namespace talvane::platform {

bool stdout_is_terminal() noexcept { return ::isatty(STDOUT_FILENO) == 1; }

void enable_terminal_colours() noexcept {}

void raise_open_files_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void keep_freed_memory() noexcept {
#if defined(__GLIBC__)
    // glibc gives memory back once 128 KiB lie free at the top of a heap, and maps every block of
    // 128 KiB or more on its own, unmapping it when freed: a page or a list of a few hundred KiB
    // would then cost page faults and a TLB flush on every core for each answer. Blocks up to 4 MiB
    // come from the heap instead, which keeps up to 16 MiB free; larger ones (the list of a store
    // full of big bodies) are still mapped on their own and returned when freed.
    ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
#endif
}

bool set_open_files_limit(std::uint64_t soft) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(soft);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

Result<SocketHandle> duplicate_socket(SocketHandle socket) {
    const int copy = ::fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Error{std::system_category().message(errno)};
    return SocketHandle{copy};
}

boost::system::error_code connect_socket(SocketHandle socket, const void* address, std::size_t length) noexcept {
    if (::connect(static_cast<int>(socket), static_cast<const sockaddr*>(address), static_cast<socklen_t>(length)) == 0)
        return {};
    // Interrupted, the connecting goes on as if it had been started without waiting.
    const int error = errno == EINTR ? EINPROGRESS : errno;
    return {error, boost::system::system_category()};
}

namespace {
// A socket call that a signal may interrupt, made again until it is not: the byte count, or 0 with
// the error in `ec`.
template <class Call>
std::size_t uninterrupted(Call call, boost::system::error_code& ec) noexcept {
    for (;;) {
        const ssize_t n = call();
        if (n >= 0) {
            ec.clear();
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            ec.assign(errno, boost::system::system_category());
            return 0;
        }
    }
}
}  // namespace

std::size_t receive_now(SocketHandle socket, void* data, std::size_t size, boost::system::error_code& ec) noexcept {
    return uninterrupted([&] { return ::recv(static_cast<int>(socket), data, size, MSG_DONTWAIT); }, ec);
}

std::size_t send_now(SocketHandle socket, std::string_view first, std::string_view second,
                     boost::system::error_code& ec) noexcept {
    iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()},
                       {const_cast<char*>(second.data()), second.size()}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = second.empty() ? 1 : 2;
    // A peer that has gone away fails the send; it raises no SIGPIPE.
    return uninterrupted([&] { return ::sendmsg(static_cast<int>(socket), &message, MSG_DONTWAIT | MSG_NOSIGNAL); },
                         ec);
}

void close_socket(SocketHandle socket) noexcept { ::close(static_cast<int>(socket)); }

bool listener_reuses_address() noexcept { return true; }

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{"cannot read /proc/self/exe: " + ec.message()};
    return Result<std::filesystem::path>(boost::system::in_place_value, std::move(path));
}

std::uint64_t process_id() noexcept { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace talvane::platform
