// The timeline and the metrics file of a running test (report/timeline.h), when main asked for
// them: the tests call in at their once-a-second point and at their end. Writing costs the loops
// one write a second for each file, nothing when neither was asked for.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "canlink/link_query.h"
#include "core/run_end.h"
#include "report/report.h"
#include "traffic/rx_stats.h"
#include "report/timeline.h"
#include "traffic/tx_run.h"

// The watcher of one run: made by main, set up from the command line, passed to the test, which
// feeds it, and finished by main once the exit status is final.
struct run_watch {
  int timeline_fd = -1;
  const char* metrics_path = nullptr;
  char version_text[32] = "";
  char arguments_text[1024] = "";
  bool metrics_failed = false;
  // Timeline lines that could not be written, said at the end; the first failure's error number
  // (-1: a write cut short without one); and whether a part of a line could not be taken back,
  // after which nothing more is written.
  unsigned timeline_missed_seconds = 0;
  bool timeline_missed_end = false;
  bool timeline_stopped = false;
  int timeline_failure = 0;

  watch_run run_info = {};
  struct timespec start_mono = {};
  run_figures start_figures = {};
  run_figures last_figures = {};
  uint64_t stats_counted[REPORT_STATS] = {};  // the metrics' kernel counters up to last_figures
  double last_t = 0;
  // The end line's moment and how the test ended, kept until the exit status is final.
  bool end_due = false;
  timeline_point end_point = {};
  report_end end_how = report_end::failure;

  char line[TIMELINE_LINE_MAX] = "";
  char metrics_text[METRICS_TEXT_MAX] = "";
};

// Opens the timeline for appending (created when missing) and checks that the metrics file can
// be replaced in its folder; either path may be nullptr. Returns 0, or -1 with the reason in err.
// arguments: the command line for the metrics' info.
int watch_setup(run_watch& w, const char* timeline_path, const char* metrics_path, const char* version,
                const char* arguments, char* err, size_t err_size);
bool watch_active(const run_watch& w);

// Microseconds until the next whole second since the test started: when the next line is due.
int64_t watch_next_us(const run_watch& w);

void watch_tx_start(run_watch& w, const tx_run& run);
// The status line's point: the run's counters and the link status it just read.
void watch_tx_second(run_watch& w, const tx_run& run, const link_status& status);
// The test's last figures and how it ended, taken when it ends; written by watch_finish().
void watch_tx_end(run_watch& w, const tx_run& run, end_cause cause);

void watch_rx_start(run_watch& w, const rx_stats& st);
// Reads the interface's statistics itself (not for "any").
void watch_rx_second(run_watch& w, const rx_stats& st);
void watch_rx_end(run_watch& w, const rx_stats& st, end_cause cause);

// Writes the end line and the last metrics, at the moment the test ended, with the program's
// exit status: called once that is final, after the report was written or failed to be. A test
// that never began (a bring-up that failed, a test that failed before its first frame) ends as
// its report says it did (timeline_never_began).
void watch_finish(run_watch& w, const burnin_report& report, int exit_status);
