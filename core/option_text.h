// What both programs' option parsers share: whole numbers as a station script writes them, and
// the refusals of getopt's errors in the words the user typed. Nothing here ends the process.
#pragma once

#include <getopt.h>

#include <cstddef>
#include <cstdint>

// Digits only, lowest to highest: a typo must not become a different number.
bool parse_whole(const char* text, int64_t lowest, int64_t highest, int64_t* out);

// The refusal for what getopt_long returned as c, ':' (a value missing) or '?' (an unknown option,
// or a value given to one that takes none), read right after that call: "option --time needs a
// value", "option --help takes no value", "unknown option: -z".
void option_refusal(int c, char* const argv[], const struct option* long_options, char* error,
                    size_t size);

// The refusal for an empty value of an option that names a file or a folder (what); false then.
bool name_is_given(const char* option, const char* value, const char* what, char* error,
                   size_t size);
