#pragma once
// The few things that differ between operating systems. Everything else is portable C++ and Boost.

#include "talvane/error.hpp"

#include <cstdint>
#include <filesystem>

namespace talvane::platform {

// True when standard output is a terminal (not a pipe or a file).
[[nodiscard]] bool stdout_is_terminal() noexcept;

// Lets the terminal interpret ANSI sequences (a no-op where it always does).
void enable_terminal_colours() noexcept;

// Raises the soft limit of open files to the hard limit, so bursts of connections fit.
void raise_open_files_limit() noexcept;

// Sets the soft limit of open files (used by fault tests); false when refused.
bool set_open_files_limit(std::uint64_t soft) noexcept;

// Full path of the file the running process was started from.
[[nodiscard]] Result<std::filesystem::path> executable_path();

// The current process identifier.
[[nodiscard]] std::uint64_t process_id() noexcept;

}  // namespace talvane::platform
