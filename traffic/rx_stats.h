// The counters one receive run keeps between passes of its loop, apart from the loop.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "traffic/bus_load.h"

struct frame_log;
struct report_fill;
struct sequence_state;

struct rx_stats {
  uint64_t frames = 0;          // data frames received; error frames are counted in the device table
  uint64_t unrecorded = 0;      // data frames in frames that found no free pattern record
  uint64_t last_reported = 0;   // frames at the previous report
  float rate = 0;               // frames per second of the previous report
  int max_rx_set = 1;           // frames taken by one receive call: always one
  struct timeval rate_timer{};  // start of the current report interval
  // The last line of output is unfinished: a status line, or the echo of Enter on the terminal.
  bool mid_line = false;
  // Status lines are rewritten in place (standard output a terminal), or each ends its own line.
  bool status_in_place = true;
  report_fill* report = nullptr;  // when set, error frames are logged into it
  uint32_t dropped = 0;         // frames the kernel dropped for the socket, its queue full
  frame_log* log = nullptr;     // when set, every frame and error frame received is logged
  // Sequence mode: every data frame goes to its stream here instead of a pattern record
  // (traffic/rx_sequence.h); null without it.
  sequence_state* sequence = nullptr;
  double sequence_t_s = 0;  // seconds since the test began, read once per drain for the events
  bus_rates rates;              // the rates in force, for the frames' wire times; nominal 0: load unknown
  bus_load load;
  uint64_t sequence_bus_ns = 0;  // sequence mode: the wire time of the frames, summed as they come
};
