// The entry points of the two burn-in tests. Each ends on Enter, the time limit, a signal
// (core/run_end.h) or a failure, prints its summary (not when it failed before anything was sent
// or received), closes the socket, fills the report and returns the exit status: 0, or 1 after a
// failure.
//
// What a test uses comes in: the socket, its settings, the run's end, the report main began
// (report_begin, once; the test marks its own start) and the run's watcher, which main finishes
// once the exit status is final. The run configuration is core/config.h's.
#pragma once

#include "core/run_end.h"
#include "report/report.h"
#include "traffic/frame_log.h"
#include "traffic/report_fill.h"
#include "traffic/sequence.h"
#include "traffic/watch.h"

// Closing lines of the summaries: after Enter, the time limit or a signal, and after a failure.
constexpr const char* SUMMARY_CLOSING_USER = "breaked by user";
constexpr const char* SUMMARY_CLOSING_FAILURE = "stopped by failure";

struct test_settings {
  // Status lines are rewritten in place (standard output a terminal), or each ends its own line.
  bool status_in_place = true;
  frame_log* log = nullptr;  // --log: every frame the test received or its driver took
  // Sequence mode: the transmit test's payloads carry counters, the receive test checks them in
  // sequence_streams (large: made once by main, cleared by the test).
  bool sequence = false;
  sequence_state* sequence_streams = nullptr;
  // --load: the transmit test's frames take this per cent of the bus's time; 0 sends at once.
  double load_pct = 0;
};

int do_tx(int sock, const test_settings& settings, run_end& end, report_fill& report, run_watch& watch);
int do_rx(int sock, const test_settings& settings, run_end& end, report_fill& report, run_watch& watch);
