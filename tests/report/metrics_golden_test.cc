// The test's metrics file byte for byte, compared with the files kept beside this test
// (tests/report/golden/): a running test with every figure read and an ended one with none.
// CANBURNIN_GOLDEN_UPDATE=1 writes the files anew instead (to be read before they are committed).
#include <gtest/gtest.h>
#include <linux/can/netlink.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "report/timeline.h"

namespace {

void expect_golden(const std::string& name, const std::string& text) {
  const std::string path = std::string(CANBURNIN_SOURCE_DIR) + "/tests/report/golden/" + name;
  if (getenv("CANBURNIN_GOLDEN_UPDATE") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << path;
}

std::string metrics(const watch_run& run, const timeline_point& p, const metrics_state& st) {
  char buf[METRICS_TEXT_MAX];
  return std::string(buf, metrics_format(buf, sizeof(buf), run, p, st));
}

run_figures figures(uint64_t frames) {
  run_figures f = {};
  f.frames = frames;
  f.stats_ok = f.berr_ok = f.state_ok = true;
  // Frames of 150 us on the wire: 150 bits at 1 Mbit/s.
  f.bus_known = true;
  f.bus_ns = frames * 150000;
  return f;
}

TEST(MetricsGolden, RunningWithEveryFigureRead) {
  const watch_run run = {"can\"0\\", "rx", "1.03", "canburnin --tag serial=\"A\nB\" -- can0 500 0x123 11 0 1 0 1",
                         {1765818245, 123456789}};
  timeline_point p = {};
  p.t_s = 12.5;
  p.prev_t_s = 11.5;
  p.wall = {1765818257, 623456789};
  p.start = figures(100);
  p.start.stats[STAT_BUS_ERROR] = 7;
  p.prev = figures(20000);
  p.prev.stats[STAT_BUS_ERROR] = 9;
  p.now = figures(25100);
  p.now.error_frames = 3;
  p.now.warning_frames = 2;
  p.now.dropped = 5;
  p.now.stats[STAT_BUS_ERROR] = 12;
  p.now.stats[STAT_RESTARTS] = 1;
  p.now.txerr = 128;
  p.now.rxerr = 5;
  p.now.state = CAN_STATE_ERROR_PASSIVE;
  p.stats_counted[STAT_BUS_ERROR] = 2;
  expect_golden("metrics_running.prom", metrics(run, p, {false, report_end::failure, 0, 5100.0}));
}

TEST(MetricsGolden, EndedWithNothingRead) {
  const watch_run run = {"can1", "tx", "1.03", "canburnin -- can1 500 0x123 11 0 1 0 2", {1765818245, 0}};
  timeline_point p = {};
  p.t_s = 60.0;
  p.wall = {1765818305, 250000000};
  p.now.frames = 270000;
  p.now.not_sent = 4;
  expect_golden("metrics_ended.prom", metrics(run, p, {true, report_end::signal, 1, 4500.0}));
}

}  // namespace
