#pragma once
// The program: runtime, command line, banner, shared state, tunnel step, listener.

namespace talvane::quayhook {

// Runs the program and returns the process's exit status: 0 after help or version, 2 after a
// command-line error, 1 when the listener fails (after "Error: ..." on standard error).
[[nodiscard]] int run_program(int argc, const char* const* argv);

}  // namespace talvane::quayhook
