// The line rate the all-ports verdict measures the bus's load against, from frames whose bits on
// the wire are known (tests/core/frame_bits_test.cc works them out).
#include "pair/line_rate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pair/all_verdict.h"

namespace {

report_frame frame(uint32_t id, std::vector<uint8_t> data, uint64_t count, bool remote = false, uint8_t len = 0) {
  report_frame f{};
  f.id = id;
  f.remote = remote;
  f.len = remote ? len : static_cast<uint8_t>(data.size());
  if (!data.empty()) memcpy(f.data, data.data(), data.size());
  f.count = count;
  return f;
}

std::unique_ptr<burnin_report> pattern(const std::vector<report_frame>& frames) {
  auto r = std::make_unique<burnin_report>();
  for (const report_frame& f : frames) {
    r->frames[r->frame_count++] = f;
    r->total += f.count;
  }
  return r;
}

// 0x123 with eight zero bytes: 111 bits and 14 stuff bits; 0x555 with eight 0x55: 112; 0x7FF's
// remote request with DLC 8: 50; CAN FD 0 with 64 zero bytes: 31 bits at the nominal rate and 652
// at the data rate with BRS, 683 without.
TEST(LineRate, FramesPerSecondOfThePatternOnTheWire) {
  const std::vector<uint8_t> zeros(8, 0), fives(8, 0x55), fd_zeros(64, 0);
  const struct {
    const char* what;
    std::vector<report_frame> frames;
    bool fd, brs;
    uint32_t bps, data_bps;
    double fps;
  } cases[] = {
      {"one classic frame", {frame(0x123, zeros, 7)}, false, false, 500000, 0, 4000},
      {"weighted by what went out", {frame(0x123, zeros, 3), frame(0x555, fives, 1)}, false, false, 500000, 0,
       4e9 / (3 * 250000 + 224000)},
      {"sent not at all: each once", {frame(0x123, zeros, 0), frame(0x555, fives, 0)}, false, false, 500000, 0,
       2e9 / (250000 + 224000)},
      {"remote requests", {frame(0x7FF, {}, 5, true, 8)}, false, false, 125000, 0, 2500},
      {"CAN FD with BRS", {frame(0, fd_zeros, 2)}, true, true, 500000, 2000000, 1e9 / (62000 + 326000)},
      {"CAN FD without BRS", {frame(0, fd_zeros, 2)}, true, false, 500000, 2000000, 1e9 / 1366000.0},
      {"no frames", {}, false, false, 500000, 0, 0},
      {"no bit rate", {frame(0x123, zeros, 7)}, false, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto tx = pattern(c.frames);
    EXPECT_NEAR(pattern_line_fps(*tx, c.fd, c.brs, c.bps, c.data_bps), c.fps, 1e-6) << c.what;
  }
}

// Two ports for 10 s at 500 kbit/s: can0 sends `frames` 8-byte frames of zeros, all of which can1
// receives, and can1 sends nothing; decided against the line rate of can0's pattern.
struct one_sender {
  std::unique_ptr<burnin_report> tx0, tx1, rx0, rx1;
  std::unique_ptr<all_verdict> verdict = std::make_unique<all_verdict>();

  explicit one_sender(uint64_t frames) {
    const std::vector<uint8_t> zeros(8, 0);
    tx0 = pattern({frame(0x123, zeros, frames)});
    tx1 = pattern({frame(0x200, zeros, 0)});
    rx0 = pattern({frame(0x200, zeros, 0)});
    rx1 = pattern({frame(0x123, zeros, frames)});
    for (burnin_report* r : {tx0.get(), tx1.get()}) {
      r->start = {1765818245, 0};
      r->end = {1765818255, 0};
    }
    all_port ports[2] = {{"can0", 0x123, false, tx0.get(), rx0.get()}, {"can1", 0x200, false, tx1.get(), rx1.get()}};
    all_decide(ports, 2, pattern_line_fps(*tx0, false, false, 500000, 0), verdict.get());
  }
};

// A bus carrying one port's frames back to back for 10 s at 500 kbit/s, 4000 of them a second at
// 125 bits each: the verdict's load is the whole line, not more (and not the 88.8 % that a count
// without stuff bits, 111 bits a frame, would give).
TEST(LineRate, AFullBusIsTheWholeLineInTheVerdict) {
  const one_sender run(40000);
  const all_verdict* v = run.verdict.get();
  EXPECT_NEAR(v->load, 1.0, 1e-12);

  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  all_print(f, *v, 500000);
  fclose(f);
  const std::string out(buf, size);
  free(buf);
  EXPECT_NE(out.find("bus: 40000 frames in 10.0 s, 4000 frames/s: 100.0 % of the line (4000 frames/s at 500 kbit/s)"),
            std::string::npos)
      << out;
}

// Every port's frames at its own rates, summed exactly: ports whose patterns differ in length,
// and a port whose controller runs at another rate than the first port's.
TEST(LineRate, BusSecondsSumEveryFramesTimeOnTheWire) {
  const std::vector<uint8_t> zeros(8, 0), fives(8, 0x55), fd_zeros(64, 0);
  const auto a = pattern({frame(0x123, zeros, 4000), frame(0x555, fives, 2000)});
  // 4000 x 250 us + 2000 x 224 us at 500 kbit/s; at 250 kbit/s each twice as long.
  EXPECT_NEAR(pattern_bus_seconds(*a, false, false, 500000, 0), 1.0 + 0.448, 1e-9);
  EXPECT_NEAR(pattern_bus_seconds(*a, false, false, 250000, 0), 2 * (1.0 + 0.448), 1e-9);
  const auto fd = pattern({frame(0, fd_zeros, 1000)});
  EXPECT_NEAR(pattern_bus_seconds(*fd, true, true, 500000, 2000000), 1000 * 388e-6, 1e-9);
  EXPECT_EQ(pattern_bus_seconds(*a, false, false, 0, 0), 0.0);
  // 12 s of frames on the wire in a 10 s window: the load is the whole bus, and 2 s ran past.
  one_sender run(48000);
  all_verdict* v = run.verdict.get();
  EXPECT_GT(v->load, 1.0);  // by the line rate alone
  all_take_bus_time(v, pattern_bus_seconds(*run.tx0, false, false, 500000, 0) +
                           pattern_bus_seconds(*run.tx1, false, false, 500000, 0));
  EXPECT_NEAR(v->bus_time_s, 12.0, 1e-9);
  EXPECT_DOUBLE_EQ(v->load, 1.0);
  EXPECT_NEAR(v->past_end_s, 2.0, 1e-9);
}

}  // namespace
