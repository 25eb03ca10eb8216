// The timeline and the metrics file of a running test (report/timeline.h), when main asked for
// them: the tests call in at their once-a-second point and at their end. Writing costs the loops
// one write a second for each file, nothing when neither was asked for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "canlink/link_query.h"
#include "core/run_end.h"
#include "report/report.h"
#include "traffic/rx_stats.h"
#include "traffic/tx_run.h"

// Opens the timeline for appending (created when missing) and checks that the metrics file can
// be replaced in its folder; either path may be nullptr. Returns 0, or -1 with the reason in err.
// arguments: the command line for the metrics' info.
int watch_setup(const char* timeline_path, const char* metrics_path, const char* version,
                const char* arguments, char* err, size_t err_size);
bool watch_active();

// Microseconds until the next whole second since the test started: when the next line is due.
int64_t watch_next_us();

void watch_tx_start(const tx_run& run);
// The status line's point: the run's counters and the link status it just read.
void watch_tx_second(const tx_run& run, const link_status& status);
// The test's last figures and how it ended, taken when it ends; written by watch_finish().
void watch_tx_end(const tx_run& run, end_cause cause);

void watch_rx_start(const rx_stats& st);
// Reads the interface's statistics itself (not for "any").
void watch_rx_second(const rx_stats& st);
void watch_rx_end(const rx_stats& st, end_cause cause);

// Writes the end line and the last metrics, at the moment the test ended, with the program's
// exit status: called once that is final, after the report was written or failed to be. A test
// that never began (a bring-up that failed, a test that failed before its first frame) ends as
// its report says it did (timeline_never_began).
void watch_finish(const burnin_report& report, int exit_status);
