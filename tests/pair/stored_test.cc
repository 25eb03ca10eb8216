// What tells that the station stored a test's files, decided on their text.
#include "pair/stored.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Stored, TheTimelineHoldsTheTestsOwnEndLine) {
  const std::string second_tx = R"({"type":"second","interface":"can0","direction":"tx"})" "\n";
  const std::string end_tx = R"({"type":"end","interface":"can0","direction":"tx","exit_status":0})" "\n";
  const std::string end_rx = R"({"type":"end","interface":"can1","direction":"rx","exit_status":0})" "\n";
  const struct {
    std::string lines;
    const char* port;
    const char* direction;
    bool has_end;
  } cases[] = {
      {second_tx + end_tx, "can0", "tx", true},
      // One file for both tests: each finds its own end and not the other's.
      {end_rx + second_tx + end_tx, "can1", "rx", true},
      {second_tx + end_rx, "can0", "tx", false},
      {end_tx, "can0", "rx", false},
      // A full disk cut the last line short: no end.
      {second_tx + end_tx.substr(0, 30), "can0", "tx", false},
      // Nor two lines glued together.
      {second_tx.substr(0, 20) + end_tx, "can0", "tx", false},
      {"", "can0", "tx", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(timeline_has_end(c.lines, c.port, c.direction), c.has_end) << c.lines;
}

TEST(Stored, TheLogsLastComplaintAboutAFile) {
  const std::string log =
      "Quorin CANBUS Burnin version v1.03\n"
      "metrics: /m/canburnin-can0-tx.prom: No space left on device\n"
      "tx cnt: 10\b\b\b\btimeline: write failed: No space left on device\n"
      "tx cnt: 20\n"
      "report: cannot write /k/tx.json: No space left on device\n";
  EXPECT_EQ(storage_complaint(log, "report: "), "report: cannot write /k/tx.json: No space left on device");
  EXPECT_EQ(storage_complaint(log, "timeline: "), "timeline: write failed: No space left on device");
  EXPECT_EQ(storage_complaint(log, "metrics: "), "metrics: /m/canburnin-can0-tx.prom: No space left on device");
  EXPECT_EQ(storage_complaint("Quorin CANBUS Burnin version v1.03\nthe report: fine\n", "report: "), "");
  EXPECT_EQ(storage_complaint("", "report: "), "");
}

TEST(Stored, AFinishedMetricsFileHoldsTheExitStatus) {
  EXPECT_TRUE(metrics_finished("canburnin_running{interface=\"can0\"} 0\ncanburnin_exit_status{interface=\"can0\"} 0\n"));
  EXPECT_TRUE(metrics_finished("canburnin_exit_status{interface=\"can0\"} 1\n"));
  EXPECT_FALSE(metrics_finished("canburnin_running{interface=\"can0\"} 1\n"));
  EXPECT_FALSE(metrics_finished("# HELP canburnin_exit_status{ is not a sample\n"));
  EXPECT_FALSE(metrics_finished(""));
}

// A test that refuses its timeline or metrics file ends before its bring-up: the station's to
// mend, whatever the test would have found on the bus.
TEST(Stored, AFileRefusedAtTheStartIsTheStations) {
  const std::string banner = "Quorin CANBUS Burnin version v1.03\n";
  const test_files files = {"receive", "can1", "rx", "/k/rx.json", "/k/rx.log", "/t/run.timeline", 0,
                                   "/m/canburnin-can1-rx.prom"};
  const struct {
    const test_files& t;
    std::string log;
    std::string reason;
  } cases[] = {
      {files,
       banner + "metrics: no room for 8192 bytes beside /m/canburnin-can1-rx.prom: No space left on device\n",
       "the station could not store the receive test's metrics (/m/canburnin-can1-rx.prom): No space left on "
       "device"},
      {files, banner + "timeline: /t/run.timeline: no process reads this FIFO\n",
       "the station could not store the receive test's timeline (/t/run.timeline): no process reads this FIFO"},
      {files, banner + "timeline: cannot open /t/run.timeline: Read-only file system\n",
       "the station could not store the receive test's timeline (/t/run.timeline): Read-only file system"},
      // The board's or the setup's: no file is named.
      {files, banner + "can1 is not a CAN interface\n", ""},
      {files, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_at_start(c.t, c.log), c.reason) << c.log;
}

}  // namespace
