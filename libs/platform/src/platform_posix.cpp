#include "platform/platform.hpp"

#include <sys/resource.h>
#include <unistd.h>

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
