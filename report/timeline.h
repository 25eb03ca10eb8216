// What a running test shows of itself once a second: a timeline (one JSON object a line, appended)
// and a metrics file (Prometheus text exposition format, replaced whole). The text is made here
// from plain records into fixed buffers, so it can be tested as bytes; the writers only write.
// docs/timeline.md describes every field.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "report/report.h"

// A test's running totals at one moment. The kernel's statistics and the error counters are the
// values last read (raw, not since the start); *_ok false: never read.
struct run_figures {
  uint64_t frames;          // data frames sent (transmit test) or received (receive test)
  uint64_t error_frames;    // receive test: error frames that count as errors
  uint64_t warning_frames;  // receive test: error frames that count as warnings
  uint64_t dropped;         // receive test: frames the kernel dropped for the socket
  uint64_t not_sent;        // transmit test: frames accepted but never handed to the driver;
                            // known only once the kernel holds none of the test's frames (the end)
  uint64_t queued;          // transmit test: frames accepted, not yet confirmed taken (a gauge)
  // The bus time in ns of the frames counted (traffic/bus_load.h); known where the bit rate is
  // and the test watches one bus (not "any").
  bool bus_known;
  uint64_t bus_ns;
  bool stats_ok;
  uint32_t stats[REPORT_STATS];  // in REPORT_STAT_NAMES order
  bool berr_ok;
  uint32_t txerr;
  uint32_t rxerr;
  bool state_ok;
  uint32_t state;  // enum can_state
  // Receive test in sequence mode: its four counts since the start (lost can fall again, when a
  // frame counted lost arrives late).
  bool sequence;
  uint64_t lost;
  uint64_t duplicated;
  uint64_t late;
  uint64_t damaged;
};

// "error-active", "warning", "passive", "bus-off", "stopped", "sleeping" or "unknown".
const char* can_state_text(uint32_t state);

// What a timeline line or a metrics file says of the run besides its figures.
struct watch_run {
  const char* interface;  // as given on the command line ("any" for every interface)
  const char* direction;  // "tx" or "rx"
  const char* version;
  const char* arguments;  // the command line, for the metrics' info
  struct timespec start;  // wall clock, UTC
};

// One line: figures at its moment and at the line before (at the start for the first), the
// monotonic seconds since the start of both moments, the wall clock now, and the kernel's
// statistics as the metrics count them up to the line before (stats_count).
struct timeline_point {
  double t_s;
  double prev_t_s;
  struct timespec wall;
  run_figures now;
  run_figures prev;
  run_figures start;
  uint64_t stats_counted[REPORT_STATS];
};

// Adds the step of the kernel's statistics from before to now to counted, as a Prometheus counter
// counts: a value that went back means the kernel's counters were reset (a driver reloaded) and
// count again from 0, so the step is the value now. A counter then never falls below where it
// started, and a reset is not a negative count. Nothing is added unless both were read.
void stats_count(uint64_t counted[REPORT_STATS], const run_figures& before, const run_figures& now);

constexpr size_t TIMELINE_LINE_MAX = 1024;

// A timeline line is one JSON object and a line end, its fields always all there and in this
// order (an unknown value null, never left out):
//   "type" "second" or "end", "t" monotonic seconds since the start (3 decimals), "time" UTC
//   ISO 8601 with milliseconds, "interface", "direction" "tx" or "rx",
//   in the interval since the line before: "frames", "rate" (1 decimal), "error_frames",
//   "warning_frames", "dropped", "not_sent"; at the line's moment: "queued", "txerr", "rxerr",
//   "state" (can_state_text); the kernel's statistics' steps by REPORT_STAT_NAMES;
//   since the start: "frames_total", "error_frames_total", "warning_frames_total";
//   in sequence mode (receive test) only: "lost", "duplicated", "late", "damaged", each since the
//   start;
//   the end line also: "dropped_total", "not_sent_total", "ended" (report_end_name), "exit_status".
// report/timeline_read.h reads it back.

// One "second" line, with its line end, into buf: its length, or 0 when it does not fit.
size_t timeline_format_second(char* buf, size_t size, const watch_run& run, const timeline_point& p);

// The closing "end" line: as a second line for what came after the last one, plus how the run
// ended (report_end) and the exit status.
size_t timeline_format_end(char* buf, size_t size, const watch_run& run, const timeline_point& p,
                           report_end ended, int exit_status);

// A test that failed before it began (its bring-up, or a check before its first frame) counted
// and read nothing: its end line and metrics are the report's, named and timed as the report is,
// every count zero and every reading unknown. Fills run's interface, direction and start, and p.
void timeline_never_began(const burnin_report& r, watch_run* run, timeline_point* p);

constexpr size_t METRICS_TEXT_MAX = 8192;

// How the run stands for the metrics: running, or ended (how, exit status).
struct metrics_state {
  bool ended;
  report_end how;
  int exit_status;
  double rate;  // frames per second over the last line's interval
};

// The whole metrics file for p (its start and now figures) into buf: its length, or 0 when it
// does not fit.
size_t metrics_format(char* buf, size_t size, const watch_run& run, const timeline_point& p,
                      const metrics_state& state);

// Text as a JSON string's contents, escaped, into out (cut to fit, always terminated).
void json_escape_into(char* out, size_t size, const char* text);
