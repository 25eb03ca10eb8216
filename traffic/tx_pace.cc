#include "traffic/tx_pace.h"

#include "core/clocks.h"
#include "traffic/device.h"

namespace {

constexpr int64_t MIN_WINDOW_NS = 5000000;
constexpr int WINDOW_FRAMES = 8;
constexpr uint64_t MAX_BATCH = 1024;

int64_t ns_since(const tx_pace& p, const struct timespec& now) {
  return static_cast<int64_t>(now.tv_sec - p.began.tv_sec) * 1000000000 + (now.tv_nsec - p.began.tv_nsec);
}

// The wall time a frame earns: its wire time stretched to the share asked for.
int64_t paced_ns(const tx_pace& p, int index) {
  return static_cast<int64_t>(static_cast<double>(device[index % p.frames].wire_ns) * 100.0 / p.pct);
}

// Where the frames sent so far leave the pace: time not used beyond one window is forgotten.
int64_t due_from(const tx_pace& p, const struct timespec& now) {
  const int64_t earliest = ns_since(p, now) - p.window_ns;
  return p.due_ns < earliest ? earliest : p.due_ns;
}

}  // namespace

void tx_pace_begin(tx_pace& p, double pct, int frames) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  tx_pace_begin_at(p, pct, frames, now);
}

void tx_pace_begin_at(tx_pace& p, double pct, int frames, const struct timespec& now) {
  p = tx_pace{};
  if (pct <= 0 || frames <= 0) return;
  p.pct = pct;
  p.frames = frames;
  p.began = now;
  uint64_t longest = 0;
  for (int k = 0; k < frames && k < MAX_RX_DEVICE; k++)
    if (device[k].wire_ns > longest) longest = device[k].wire_ns;
  const auto window = static_cast<int64_t>(static_cast<double>(longest) * WINDOW_FRAMES * 100.0 / pct);
  p.window_ns = window > MIN_WINDOW_NS ? window : MIN_WINDOW_NS;
}

int64_t tx_pace_wait_us(const tx_pace& p, const struct timespec& now) {
  if (p.pct == 0) return 0;
  // Once the frames sent have used up their time, a new batch fills the window ahead.
  const int64_t ahead = p.due_ns - ns_since(p, now);
  return ahead > 0 ? (ahead + 999) / 1000 : 0;
}

uint64_t tx_pace_batch(const tx_pace& p, int next, const struct timespec& now) {
  if (p.pct == 0) return UINT64_MAX;
  const int64_t until = ns_since(p, now) + p.window_ns;
  int64_t due = due_from(p, now);
  uint64_t n = 0;
  while (n < MAX_BATCH) {
    const int64_t after = due + paced_ns(p, next + static_cast<int>(n % static_cast<uint64_t>(p.frames)));
    // At least one: the caller asks only once the wait is over.
    if (n > 0 && after > until) break;
    due = after;
    n++;
  }
  return n;
}

void tx_pace_sent(tx_pace& p, int first, uint64_t sent, const struct timespec& now) {
  if (p.pct == 0) return;
  p.due_ns = due_from(p, now);
  for (uint64_t i = 0; i < sent; i++)
    p.due_ns += paced_ns(p, first + static_cast<int>(i % static_cast<uint64_t>(p.frames)));
}
