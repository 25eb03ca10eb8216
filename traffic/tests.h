// The two burn-in tests. Each ends on Enter, the time limit, a signal (core/run_end.h) or a
// failure, prints its summary (not when it failed before anything was sent or received), closes
// the socket, fills the report and returns the exit status: 0, or 1 after a failure.
#pragma once

#include "report/report.h"

// Closing lines of the summaries: after Enter, the time limit or a signal, and after a failure.
constexpr const char* SUMMARY_CLOSING_USER = "breaked by user";
constexpr const char* SUMMARY_CLOSING_FAILURE = "stopped by failure";

int do_tx(int sock, burnin_report* report);
int do_rx(int sock, burnin_report* report);
