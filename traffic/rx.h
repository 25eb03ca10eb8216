// The receive test's per-frame handling, report and summary, apart from the socket loop.
#pragma once

#include <linux/can.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>

#include "report/report.h"
#include "traffic/rx_stats.h"

enum class rx_frame_result { pending, error_frame, data_frame, table_full };

// Counts one receive of nbytes bytes in *frame, from interface ifindex, and prints what it has to
// (pending notice, error-frame line, or the overflow lines) to out. The frame buffer is modified.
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
// other than for want of frames or buffers, or the pattern table full): its line is printed and
// kept in failure.
int rx_drain(rx_stats& st, int sock, rx_receive_fn receive, size_t rx_size, int max_frames,
              char* failure, size_t failure_size, FILE* out);

// How many frames a wake-up takes. Frames that come one per wake-up (a bus at its line rate with
// the listener keeping up) are cheapest taken with one receive each: a drain would add the
// receive that finds the socket empty to every frame. A backlog is cheapest drained, one receive
// per frame and no wait between them. So the loop drains while drains find more than one frame,
// takes single frames after a drain found only one, and drains again every RX_PACE_PROBE
// wake-ups to find a backlog (one receive more per RX_PACE_PROBE frames).
struct rx_pace {
  bool draining = true;
  int single_wakes = 0;  // wake-ups that took a single frame since the last drain
};
constexpr int RX_PACE_PROBE = 32;
// The most frames the next wake-up takes: 1 or RX_DRAIN_MAX.
int rx_pace_bound(const rx_pace& pace);
// Notes what a wake-up took: the frames, of at most bound.
void rx_pace_note(rx_pace& pace, int bound, int taken);

// Ends an unfinished line, then the patterns grouped by interface, then the closing line
// ("breaked by user" or "stopped by failure", with the pattern count) and the totals. Frees the
// pattern records as it prints them.
void rx_summary(rx_stats& st, int sock, FILE* out, const char* closing);
