// Options before the eight positional arguments. Parsing only reads argv: main acts on the result.
#pragma once

#include <cstdint>

#include "report/report.h"

constexpr int64_t MAX_READY_FD = 1 << 20;  // the kernel's highest descriptor limit
constexpr int64_t MAX_TIME_SECONDS = 10LL * 365 * 24 * 3600;  // ten years: "for ever" enough

struct run_options {
  bool help;
  bool version;
  int64_t time_seconds;  // 0: no time limit
  const char* report;    // nullptr: no report; points into argv
  const char* timeline;  // --timeline FILE: a JSON line a second appended; nullptr: none
  const char* metrics;   // --metrics FILE: Prometheus text replaced each second; nullptr: none
  const char* junit;     // --junit FILE: the test as one JUnit test case at its end; nullptr: none
  const char* log;       // --log FILE: a line for every frame, as CAN tools log them; nullptr: none
  const char* junit_class;  // --junit-class NAME: that case's classname; nullptr: from the tags
  const char* tags[MAX_TAGS];  // --tag KEY=VALUE, in order; point into argv
  int tag_count;
  bool sequence;         // --sequence: payloads carry per-identifier counters, checked on receipt
  double load_pct;       // --load PCT: the transmit test paced to PCT % of the bus; 0: at once
  int ready_fd;          // --ready-fd: where to say "ready" once the test runs; -1: nowhere
  int first_positional;  // index in argv of the first argument that is not an option
  char error[160];       // the refusal, one line without its line end, when parse_options fails
};

// Reads options up to the first argument that is not one ("--" ends them too), so the positional
// arguments that follow, a negative identifier among them, are never taken for options. An
// argument after the eight that begins with "--" is refused: an option there would be ignored.
// With --report, --junit, --timeline or --metrics, the arguments those files name (the interface; with
// --metrics the whole command line) must be UTF-8 text.
// Returns 0, or 1 with opts->error filled. argv is not changed.
int parse_options(int argc, char* argv[], run_options* opts);

// What the options ask of the eight arguments, once they are read: --load paces the transmit
// test's batches, so it is refused for the receive test and with a <tx cycle delay> other than 0
// (that pause would set the pace itself). Returns 0, or 1 with opts->error filled.
int check_options_against_arguments(run_options* opts, int32_t tx_rx_mode, int32_t cycle_delay);

// The options block of the help text.
void print_options_help();
