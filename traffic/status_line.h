// The once-a-second status line of both tests is rewritten in place on a terminal; in a file or
// a pipe each goes on a line of its own, so logs can be followed, searched and read.
#pragma once

#include <cstdio>

// in_place: status lines are rewritten in place (the tests' default), or each ends its own line;
// main decides by whether standard output is a terminal and hands it to the test.

// What comes before each status line: the erase sequence in place, otherwise the end of an
// unfinished line before (*mid_line).
void begin_status_line(FILE* out, bool in_place, bool* mid_line);
// What comes after it: in place the line stays unfinished (*mid_line), to be rewritten;
// otherwise it is ended at once, so lines on standard error sharing the file stay apart.
void finish_status_line(FILE* out, bool in_place, bool* mid_line);

// Back over the previous status line, blank it and back again: a backspace only moves the
// cursor, and a shorter line printed over a longer one would leave its tail on screen (a count
// of 957 followed by the old line's "0(0)" reads as 9570).
void erase_status_line(FILE* out);

// Ends the last line of output when it is unfinished (*mid_line), so that what follows starts a
// line of its own and the status line stays readable above it.
void end_unfinished_line(FILE* out, bool* mid_line);

// Takes into account the echo of the Enter that ended the test, where it landed in out.
void note_enter_echo(FILE* out, bool* mid_line);
