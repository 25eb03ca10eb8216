// Whether bytes are UTF-8 text. What the program writes into its files (the metrics' labels, the
// JUnit file, the JSON documents) must be UTF-8, and the command line is bytes: text that is not
// UTF-8 is refused where it comes in rather than mangled or left unreadable where it goes out.
#pragma once

#include <cstddef>

// The length of the longest start of text[0..len) that is well-formed UTF-8: len when all of it
// is. Overlong forms, surrogates (U+D800 to U+DFFF), code points above U+10FFFF and sequences cut
// short are not.
size_t utf8_valid_length(const char* text, size_t len);

// The same for a NUL-terminated text: the offset of the first byte that is not UTF-8, or -1 when
// the whole text is.
long utf8_first_invalid(const char* text);
