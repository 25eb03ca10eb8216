// The receive test's per-frame handling, report and summary, apart from the socket loop.
#pragma once

#include <linux/can.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>

#include "report/report.h"
#include "traffic/rx_stats.h"

// table_full and names_full end the test as failures: a new pattern found no free record (the
// frame is counted in frames and unrecorded), or, in all-interfaces mode, an error frame came
// from an interface the name cache has no room for (it is counted and printed all the same).
enum class rx_frame_result { pending, error_frame, data_frame, table_full, names_full };

// Counts one receive of nbytes bytes in *frame, from interface ifindex, and prints what it has to
// (pending notice, error-frame line, or the overflow lines) to out; the name cache's overflow
// line goes to standard error. The frame buffer is modified.
rx_frame_result rx_handle_frame(rx_stats& st, struct canfd_frame* frame, int nbytes, int ifindex,
                                int sock, FILE* out);

// Leading records with a non-zero count, over the whole table.
int rx_sets();

// Rewrites the status line for an interval of elapsed_us microseconds and starts the next interval.
void rx_report(rx_stats& st, uint64_t elapsed_us, FILE* out);

// Most frames one drain takes in the loop before it looks at the keys, the clock and the time
// limit again: at the highest rates a CAN FD bus carries, a few milliseconds' worth.
constexpr int RX_DRAIN_MAX = 64;

// One receive call; recvmsg, or a stand-in in tests.
using rx_receive_fn = ssize_t (*)(int sock, struct msghdr* msg, int flags);

// Takes what the socket holds, one frame per receive call without waiting, until it has nothing
// more or max_frames receives were made, counting and printing each frame as it comes. Returns
// the receives that took a frame, or -1 after a failure that ends the test (a receive failing
// other than for want of frames or buffers, the pattern table or the name cache full): its line
// is printed and kept in failure.
int rx_drain(rx_stats& st, int sock, rx_receive_fn receive, size_t rx_size, int max_frames,
              char* failure, size_t failure_size, FILE* out);

// Whether a wake-up first lets frames gather. Each wake-up costs a wait, a sleep and a switch to
// the test and back, more than the receive of a frame itself: frames that trickle in (a bus at its
// line rate with the listener keeping up) would pay it for every frame. So after a drain that found
// few frames, the next wake-up sleeps RX_GATHER_US before it drains, and takes the frames of those
// milliseconds together; while drains find many, frames queue between them anyway and the loop
// drains at once. The kernel holds what arrives meanwhile (the receive buffer is large), so nothing
// is lost; a frame or an error frame is counted and printed at most RX_GATHER_US late.
struct rx_pace {
  bool gather = false;
};
constexpr int64_t RX_GATHER_US = 10000;
// A drain that took fewer frames than this found them trickling in.
constexpr int RX_GATHER_BELOW = 8;
// Microseconds the next wake-up sleeps before it drains: 0 or RX_GATHER_US.
int64_t rx_pace_gather_us(const rx_pace& pace);
// Notes how many frames a wake-up's drain took.
void rx_pace_note(rx_pace& pace, int taken);

// All-interfaces mode: whether the name cache can name the interface of every learned pattern,
// as the summary must. If not, the test fails: the name cache's overflow line is printed on
// standard error (after ending an unfinished line on out) and kept in failure.
bool rx_patterns_named(rx_stats& st, int sock, char* failure, size_t failure_size, FILE* out);

// Ends an unfinished line, then the patterns grouped by interface, then the closing line
// ("breaked by user" or "stopped by failure", with the pattern count) and the totals, with a line
// each for frames the kernel dropped and frames no pattern holds. Frees the pattern records as
// it prints them; a report given (not null) is filled from them first (report_fill_rx).
void rx_summary(rx_stats& st, int sock, FILE* out, const char* closing, burnin_report* report);
