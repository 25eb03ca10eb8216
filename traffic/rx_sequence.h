// The receive test's sequence mode: every data frame counted into its stream (traffic/sequence.h)
// instead of a pattern record, and what that adds to the status line, the summary and the report.
#pragma once

#include <linux/can.h>

#include <cstdio>

#include "report/report.h"
#include "traffic/rx_stats.h"

// Counts one data frame of interface ifindex into its stream and names a new stream. A stream
// beyond the table is counted unrecorded (in st.unrecorded too) and does not end the test; the
// first such frame says so on out. Returns false when a new stream's interface could not be
// named, the name cache full.
bool rx_sequence_frame(rx_stats& st, const struct canfd_frame* frame, int ifindex, int sock, FILE* out);

// The status line grows past the 80 columns a rewrite erases: in place, the columns beyond are
// erased first (SEQUENCE_STATUS_EXTRA more), so no old tail is left on screen. Nothing without
// the mode or when each status line ends its own line.
constexpr int SEQUENCE_STATUS_EXTRA = 60;
void rx_sequence_erase_tail(const rx_stats& st, FILE* out);

// The status line's piece: ", lost N dup N late N damaged N"; nothing without the mode.
void rx_sequence_status(const rx_stats& st, FILE* out);

// The summary's streams, one line each, and their totals; the closing line's count of them.
void rx_sequence_summary(const rx_stats& st, FILE* out);

// The report's streams as its frames (each with its counter 0's payload and its frames), and what
// the mode found.
void rx_sequence_fill(burnin_report* r, const rx_stats& st);
