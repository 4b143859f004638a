/*
 * Hands the arguments to run_program and returns its exit status.
 */
#include "startup.hpp"

int main(int argc, char** argv) { return talvane::quayhook::run_program(argc, argv); }
