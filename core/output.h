// Standard output and standard error that never drop text while the test runs, and never hold it
// past the test's end.
#pragma once

// Making standard input non-blocking also makes standard output and standard error non-blocking
// whenever they share the terminal's open file description, as they do from an interactive shell.
// A plain stdio stream then loses whatever a slow or busy terminal refuses with EAGAIN, for
// instance the tail of a long summary. This replaces stdout (line-buffered) and stderr
// (unbuffered) with streams that wait for the terminal instead, however long, until the test is
// ending (run_end_ending()); from then on an output that takes nothing for half a second (a
// stopped terminal, a pipe nobody reads) is given up and the rest of what goes to it is dropped.
// A terminal or pipe is written through a non-blocking descriptor of its own, so that these waits
// are the only ones. A write to a pipe whose reader has gone drops the rest too, and ends the
// test as SIGPIPE would (run_end_pipe_closed()): the signal itself no longer ends the process.
void keep_output_complete();
