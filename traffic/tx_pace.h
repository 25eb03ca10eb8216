// Sending at a chosen share of the bus's time (--load PCT): each frame the socket takes earns
// the test its wire time x 100 / PCT of waiting, so the frames occupy PCT % of the bus's time
// over any stretch longer than the batch window. Once the frames sent have used up their time,
// the next batch takes a window's worth, and between batches the test sleeps until then: no busy
// loop, and one wake-up for several frames.
#pragma once

#include <time.h>

#include <cstdint>

struct tx_pace {
  double pct = 0;            // 0: not paced
  int frames = 0;            // the pattern's frames, device records [0, frames)
  int64_t window_ns = 0;     // a batch's worth of time
  struct timespec began = {};
  int64_t due_ns = 0;        // since began: when the frames sent so far have earned their time
};

// Paces a pattern of frames records (their wire_ns set, traffic/bus_load.h) at pct per cent,
// from now on. The window is a few of the pattern's longest frames, at least a few milliseconds:
// a sleep's wake-up is late by less than that.
void tx_pace_begin(tx_pace& p, double pct, int frames);
// The same, starting at the moment now (monotonic clock).
void tx_pace_begin_at(tx_pace& p, double pct, int frames, const struct timespec& now);

// At the moment now: microseconds until the next frame may go (0: now), and how many frames from
// pattern position next may go in this batch (at least 1 when the wait is 0).
int64_t tx_pace_wait_us(const tx_pace& p, const struct timespec& now);
uint64_t tx_pace_batch(const tx_pace& p, int next, const struct timespec& now);

// The socket took sent frames from pattern position first on: their time is counted. Time the
// test did not use (it could not send: a full queue, a held link) is forgotten beyond one window,
// so that no burst at the line rate makes up for it later.
void tx_pace_sent(tx_pace& p, int first, uint64_t sent, const struct timespec& now);
