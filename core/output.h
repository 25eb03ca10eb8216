// Standard output and standard error that never drop text.
#pragma once

// Making standard input non-blocking also makes standard output and standard error non-blocking
// whenever they share the terminal's open file description, as they do from an interactive shell.
// A plain stdio stream then loses whatever a slow or busy terminal refuses with EAGAIN, for
// instance the tail of a long summary. This replaces stdout (line-buffered) and stderr
// (unbuffered) with streams that wait for the terminal instead.
void keep_output_complete();
