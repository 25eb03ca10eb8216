// Pacing the transmit test to a share of the bus's time: the frames a batch may take, the wait
// until the next, the time a stalled test may not make up, and the share over a long run.
#include "traffic/tx_pace.h"

#include <gtest/gtest.h>

#include <cstring>

#include "traffic/device.h"

namespace {

struct timespec at_ns(int64_t ns) {
  struct timespec t;
  t.tv_sec = 1000 + ns / 1000000000;
  t.tv_nsec = ns % 1000000000;
  return t;
}

// Four frames of 1 ms, 1 ms, 0.5 ms and 0.5 ms on the wire.
void four_frames() {
  memset(device, 0, sizeof(device));
  const uint64_t ns[4] = {1000000, 1000000, 500000, 500000};
  for (int k = 0; k < 4; k++) device[k].wire_ns = ns[k];
}

TEST(TxPace, BatchesFillTheWindowThenTheTestSleeps) {
  four_frames();
  tx_pace p;
  tx_pace_begin_at(p, 50, 4, at_ns(0));
  // 8 of the longest frame at 50 %: a 16 ms window.
  EXPECT_EQ(p.window_ns, 16000000);
  EXPECT_EQ(tx_pace_wait_us(p, at_ns(0)), 0);
  // Frames earn 2, 2, 1, 1 ms: 2+2+1+1+2+2+1+1+2+2 = 16 ms in the first window.
  EXPECT_EQ(tx_pace_batch(p, 0, at_ns(0)), 10u);
  tx_pace_sent(p, 0, 10, at_ns(0));
  EXPECT_EQ(p.due_ns, 16000000);
  // Nothing more until the frames have used up their time.
  EXPECT_EQ(tx_pace_wait_us(p, at_ns(0)), 16000);
  EXPECT_EQ(tx_pace_wait_us(p, at_ns(15999000)), 1);
  EXPECT_EQ(tx_pace_wait_us(p, at_ns(16000000)), 0);
  // The next batch starts at pattern position 2 (10 % 4).
  EXPECT_EQ(tx_pace_batch(p, 2, at_ns(16000000)), 11u);
}

TEST(TxPace, AStallIsNotMadeUpBeyondOneWindow) {
  four_frames();
  tx_pace p;
  tx_pace_begin_at(p, 100, 4, at_ns(0));
  tx_pace_sent(p, 0, 4, at_ns(0));
  // A second without sending (a held link): the next batch is a window's worth, not a second's.
  const uint64_t batch = tx_pace_batch(p, 0, at_ns(1000000000));
  EXPECT_LT(batch, 30u);
  tx_pace_sent(p, 0, 1, at_ns(1000000000));
  EXPECT_EQ(p.due_ns, 1000000000 - p.window_ns + 1000000);
}

TEST(TxPace, TheShareOverARunIsTheOneAskedFor) {
  four_frames();
  for (double pct : {0.5, 1.0, 16.66, 20.0, 50.0, 90.0, 100.0}) {
    SCOPED_TRACE(pct);
    tx_pace p;
    tx_pace_begin_at(p, pct, 4, at_ns(0));
    // A test that wakes 300 us late each time, as a loaded machine might.
    int64_t now = 0;
    int next = 0;
    uint64_t wire = 0;
    while (now < 10000000000) {
      const int64_t wait = tx_pace_wait_us(p, at_ns(now));
      if (wait > 0) {
        now += wait * 1000 + 300000;
        continue;
      }
      const uint64_t n = tx_pace_batch(p, next, at_ns(now));
      ASSERT_GE(n, 1u);
      for (uint64_t i = 0; i < n; i++) wire += device[(next + static_cast<int>(i)) % 4].wire_ns;
      tx_pace_sent(p, next, n, at_ns(now));
      next = static_cast<int>((static_cast<uint64_t>(next) + n) % 4);
    }
    const double share = 100.0 * static_cast<double>(wire) / static_cast<double>(now);
    EXPECT_NEAR(share, pct, 0.5);
  }
}

TEST(TxPace, NotPacedWithoutAShare) {
  four_frames();
  tx_pace p;
  tx_pace_begin_at(p, 0, 4, at_ns(0));
  EXPECT_EQ(tx_pace_wait_us(p, at_ns(0)), 0);
  EXPECT_EQ(tx_pace_batch(p, 0, at_ns(0)), UINT64_MAX);
}

}  // namespace
