// Command-line conversion and checks. Nothing here ends the process: main decides the exit.
#pragma once

#include <cstdint>

// Converts text the way strtol does: leading white space, an optional sign, then digits up to the
// first character that is not a digit of the base. No digits give 0; a value out of range
// saturates at INT64_MAX or INT64_MIN. base is 10, or 0 to take it from the prefix: 0x or 0X
// hexadecimal, 0b or 0B followed by a binary digit binary, any other leading 0 octal.
int64_t parse_number(const char* text, int base);

// Prints the usage text to standard output; only argv[0] is used.
void usage(int argc, char* argv[]);
// The usage text for program; with_options adds "[options]" and the options block (for --help
// and refused options).
void print_usage(const char* program, bool with_options);

// Fills the run configuration from the eight positional arguments and checks them. Returns 0 when
// they are accepted; otherwise prints the refusal and the usage text and returns 1. Parsing stops
// at the first refused position. Numbers are read as parse_number reads them and kept as their
// low 32 bits, but one that does not fit 32 bits is refused, and the delay must be a whole
// decimal number. A transmit test's identifier cut to its width is said in one warning line.
int parse_command_line(int argc, char* argv[]);
