// Filling the end-of-test report from a test's counters and the run configuration.
#pragma once

#include <linux/can.h>
#include <time.h>

#include <cstdint>

#include "core/run_end.h"
#include "report/report.h"
#include "traffic/rx_stats.h"
#include "traffic/tx_run.h"

// The report being filled for one run, and the monotonic moment its test began.
struct report_fill {
  burnin_report* report;
  struct timespec started_mono;
};

// main, once, before the bring-up: start time, mode (1 receive, 2 transmit) and the run
// configuration as asked for, nothing counted; what a bring-up that fails leaves. The version,
// the interface argument and the tags are main's to fill.
report_fill report_begin(burnin_report* r, int mode);
// The test, when it begins: the start time is now, and the rates are those the bring-up set.
void report_test_begins(report_fill& f);

// Seconds since the test began, on the monotonic clock.
double report_elapsed_s(const report_fill& f);

// One received error frame: the first REPORT_MAX_ERROR_LOG are kept, the rest counted.
void report_add_error_frame(report_fill& f, const char* ifname, bool counts_as_error,
                            canid_t error_class, const uint8_t* data, const char* printed_text);

// The transmit pattern with its counts, the rates, error counters and statistics deltas.
void report_fill_tx(burnin_report* r, const tx_run& run);
// The learned patterns with their interfaces and counts, and the totals: rx_summary fills the
// report through it before it frees the pattern records.
void report_fill_rx(burnin_report* r, const rx_stats& st, int sock);

// The controller of interface name at the end of the run: its state, error counters and the
// bus-off events since start (start_ok: the statistics read when the test began). Read quietly;
// what the driver does not report stays unknown.
void report_fill_controller(burnin_report* r, const char* name, bool start_ok,
                            const struct can_device_stats& start);

// The test has ended: end time, duration, how (none: a failure, with its line) and the status.
void report_finish(report_fill& f, end_cause cause, const char* failure, int status);
