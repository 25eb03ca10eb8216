// Cost of the receive test's handling of one data frame (rx_handle_frame) as the pattern table
// fills up. Every pattern has the same identifier and a 64-byte payload that differs from the
// others only in its last two bytes, and the frame received is the last pattern learned: each
// frame is compared in full against every record before it finds its own.
#include <benchmark/benchmark.h>
#include <linux/can.h>

#include <cstdio>
#include <cstring>

#include "traffic/device.h"
#include "traffic/rx.h"

namespace {

constexpr canid_t kIdentifier = 0x123;
constexpr int kIfindex = 3;

canfd_frame pattern(int n) {
  canfd_frame frame;
  memset(&frame, 0, sizeof(frame));
  frame.can_id = kIdentifier;
  frame.len = CANFD_MAX_DLEN;
  memset(frame.data, 0x5A, CANFD_MAX_DLEN);
  frame.data[CANFD_MAX_DLEN - 2] = static_cast<uint8_t>(n >> 8);
  frame.data[CANFD_MAX_DLEN - 1] = static_cast<uint8_t>(n);
  return frame;
}

void handle_last_learned(benchmark::State& state) {
  const int patterns = static_cast<int>(state.range(0));
  FILE* out = fopen("/dev/null", "w");
  if (out == nullptr) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  device_setup_rx();
  rx_stats st;
  for (int n = 0; n < patterns; n++) {
    canfd_frame frame = pattern(n);
    if (rx_handle_frame(st, &frame, CANFD_MTU, kIfindex, -1, out) != rx_frame_result::data_frame) {
      state.SkipWithError("pattern not learned");
      fclose(out);
      return;
    }
  }

  const canfd_frame last = pattern(patterns - 1);
  canfd_frame frame;
  for (auto _ : state) {
    // The handler may shorten the length in its buffer, as it does with the receive buffer.
    frame = last;
    benchmark::DoNotOptimize(rx_handle_frame(st, &frame, CANFD_MTU, kIfindex, -1, out));
  }

  if (device[patterns - 1].count != static_cast<uint64_t>(state.iterations()) + 1 ||
      (patterns < MAX_RX_DEVICE && device[patterns].in_use))
    state.SkipWithError("frames were not counted against the last pattern");
  state.SetItemsProcessed(state.iterations());
  state.counters["patterns"] = patterns;
  fclose(out);
}

}  // namespace

BENCHMARK(handle_last_learned)->ArgName("patterns")->Arg(4)->Arg(2048);

BENCHMARK_MAIN();
