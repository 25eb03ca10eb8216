// Standard output and standard error that never drop text while the test runs, and never hold it
// past the test's end.
#pragma once

#include "core/run_end.h"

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
//
// The streams write through targets and ask end whether the test is ending: main makes both and
// keeps them until the process ends, flushing both streams before it returns.
struct output_target {
  int fd;         // written to: the stream's descriptor, or a non-blocking one of its own
  bool dropping;  // given up: its reader went away, or it stalled while the test was ending
  run_end* end;   // the run whose end decides how long a stalled output is waited for
};
// Standard output's, and standard error's unless both go to one terminal or pipe.
struct output_targets {
  output_target out;
  output_target err;
};
void keep_output_complete(output_targets& targets, run_end& end);
