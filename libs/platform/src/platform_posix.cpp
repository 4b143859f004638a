#include "platform/platform.hpp"

#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
    // glibc gives memory back once 128 KiB lie free at the top of a heap; 8 MiB is kept instead.
    // Blocks of 128 KiB and more are still mapped on their own and returned when freed.
    ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

bool set_open_files_limit(std::uint64_t soft) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(soft);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool listener_reuses_address() noexcept { return true; }

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{"cannot read /proc/self/exe: " + ec.message()};
    return Result<std::filesystem::path>(boost::system::in_place_value, std::move(path));
}

std::uint64_t process_id() noexcept { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace talvane::platform
