#include "platform/platform.hpp"

#include <fcntl.h>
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
