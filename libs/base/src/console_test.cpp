/*
 * Checks the precedence of the colour environment variables and the order of the codes paint
 * writes.
 */
#include "talvane/console.hpp"

#include <gtest/gtest.h>

using namespace talvane::console;

TEST(Colours, FollowTheEnvironmentConventionsInOrder) {
    EXPECT_TRUE(decide_colours("1", "1", "0", false));      // CLICOLOR_FORCE wins over everything
    // A CLICOLOR_FORCE of "0" forces nothing, so the terminal flag decides this case and the next.
    EXPECT_FALSE(decide_colours("0", nullptr, nullptr, false));
    EXPECT_TRUE(decide_colours("0", nullptr, nullptr, true));
    EXPECT_FALSE(decide_colours(nullptr, "", nullptr, true));   // NO_COLOR set, even empty
    EXPECT_FALSE(decide_colours(nullptr, nullptr, "0", true));
    EXPECT_TRUE(decide_colours(nullptr, nullptr, "1", true));
    EXPECT_FALSE(decide_colours(nullptr, nullptr, nullptr, false));
}

TEST(Colours, StylesComeBeforeTheColour) {
    // Bold 1 and underline 4 come before colour 96, joined by semicolons.
    EXPECT_EQ(paint("url", {Colour::bright_cyan, true, false, true}, true), "\x1b[1;4;96murl\x1b[0m");
    EXPECT_EQ(paint("x", {Colour::bright_blue, true}, true), "\x1b[1;94mx\x1b[0m");
    EXPECT_EQ(paint("d", {Colour::none, false, true}, true), "\x1b[2md\x1b[0m");
    EXPECT_EQ(paint("x", {Colour::green, true}, false), "x");
}
