/*
 * Decides once per process whether ANSI colour sequences are written, wraps text in them, and
 * writes whole lines. colours_enabled feeds the real environment to decide_colours and keeps the
 * answer; paint builds the sequence from a Look; out_line and err_line send each line through one
 * buffered write and a flush.
 */
#include "talvane/console.hpp"

#include "platform/platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace talvane::console {

bool decide_colours(const char* clicolor_force, const char* no_color, const char* clicolor,
                    bool stdout_is_terminal) noexcept {
    // Only a non-null value other than "0" forces colour; CLICOLOR_FORCE=0 falls through to the
    // later checks.
    if (clicolor_force != nullptr && std::string_view(clicolor_force) != "0") return true;
    if (no_color != nullptr) return false;
    if (clicolor != nullptr && std::string_view(clicolor) == "0") return false;
    return stdout_is_terminal;
}

bool colours_enabled() {
    // The language runs this initialiser once even when the first calls are concurrent, so the
    // environment is read and the terminal set up at most once.
    static const bool enabled = [] {
        const bool on = decide_colours(std::getenv("CLICOLOR_FORCE"), std::getenv("NO_COLOR"),
                                       std::getenv("CLICOLOR"), platform::stdout_is_terminal());
        if (on) platform::enable_terminal_colours();
        return on;
    }();
    return enabled;
}

std::string paint(std::string_view text, Look look, bool enabled) {
    if (!enabled) return std::string(text);
    std::string codes;
    auto add = [&codes](int code) {
        if (!codes.empty()) codes += ';';
        codes += std::to_string(code);
    };
    if (look.bold) add(1);
    if (look.dimmed) add(2);
    if (look.underline) add(4);
    if (look.colour != Colour::none) add(static_cast<int>(look.colour));
    // A Look with no style and no colour gets no sequence at all rather than an empty ESC[m.
    if (codes.empty()) return std::string(text);
    std::string out;
    // Eight covers the seven fixed bytes: ESC[ and m before the text, ESC[0m after it.
    out.reserve(text.size() + codes.size() + 8);
    out += "\x1b[";
    out += codes;
    out += 'm';
    out += text;
    out += "\x1b[0m";
    return out;
}

std::string paint(std::string_view text, Look look) { return paint(text, look, colours_enabled()); }

namespace {
void write_line(std::FILE* stream, std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole += line;
    whole += '\n';
    // One fwrite holds the stream's lock for the whole line.
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}
}  // namespace

void out_line(std::string_view line) { write_line(stdout, line); }
void err_line(std::string_view line) { write_line(stderr, line); }

}  // namespace talvane::console
