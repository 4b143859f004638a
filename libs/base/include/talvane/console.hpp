#pragma once
// Console lines and ANSI colours. Each line reaches its stream whole and at once (one write,
// then a flush), so lines of concurrent tasks never mix and a pipe sees them as they happen.

#include <string>
#include <string_view>

namespace talvane::console {

// SGR codes; styles are written before the colour.
enum class Colour { none = 0, green = 32, yellow = 33, cyan = 36, white = 37, bright_blue = 94, bright_cyan = 96 };

struct Look {
    Colour colour = Colour::none;
    bool bold = false;
    bool dimmed = false;
    bool underline = false;
};

// Whether sequences are written, by the usual conventions: CLICOLOR_FORCE other than "0" forces
// them on; else NO_COLOR turns them off; else CLICOLOR "0" turns them off; else only on a terminal.
// Null pointers are unset variables.
[[nodiscard]] bool decide_colours(const char* clicolor_force, const char* no_color, const char* clicolor,
                                  bool stdout_is_terminal) noexcept;

// The process-wide decision, taken from the environment the first time it is asked.
[[nodiscard]] bool colours_enabled();

// `text` wrapped in ESC[...m and ESC[0m when `enabled`, else `text` unchanged.
[[nodiscard]] std::string paint(std::string_view text, Look look, bool enabled);
// The same with the process-wide decision.
[[nodiscard]] std::string paint(std::string_view text, Look look);

// One line (a line feed is added) on standard output / standard error, flushed at once.
void out_line(std::string_view line);
void err_line(std::string_view line);

}  // namespace talvane::console
