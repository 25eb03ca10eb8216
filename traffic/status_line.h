// The once-a-second status line of both tests is rewritten in place.
#pragma once

#include <cstdio>

// Back over the previous status line, blank it and back again: a backspace only moves the
// cursor, and a shorter line printed over a longer one would leave its tail on screen (a count
// of 957 followed by the old line's "0(0)" reads as 9570).
void erase_status_line(FILE* out);

// Ends the last line of output when it is unfinished (*mid_line), so that what follows starts a
// line of its own and the status line stays readable above it.
void end_unfinished_line(FILE* out, bool* mid_line);

// Takes into account the echo of the Enter that ended the test, where it landed in out.
void note_enter_echo(FILE* out, bool* mid_line);
