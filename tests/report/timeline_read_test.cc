// The timeline read back: what the writer wrote comes back as its figures, and lines that are not
// the timeline's, or fields of another type, read as refused or unknown.
#include "report/timeline_read.h"

#include <gtest/gtest.h>
#include <linux/can/netlink.h>

#include <string>

#include "report/timeline.h"

namespace {

// Round trip through the real writer, so a change of the line's format on one side alone fails
// here. The totals are counted from the start figures (3510 - 10 = 3500), the rate from the
// previous point: (3510 - 1010) / (3.0 - 2.0) = 2500.
TEST(TimelineRead, WhatTheWriterWroteComesBack) {
  // The quote in the name must be escaped by the writer and unescaped by the reader.
  const watch_run run = {"can\"1", "rx", "1.03", "", {1765818245, 0}};
  timeline_point p = {};
  p.t_s = 3.0;
  p.prev_t_s = 2.0;
  p.wall = {1765818248, 250000000};
  p.start.frames = 10;
  p.prev.frames = 1010;
  p.now.frames = 3510;
  p.now.error_frames = 4;
  p.now.warning_frames = 2;
  p.now.state_ok = true;
  p.now.state = CAN_STATE_BUS_OFF;
  char buf[TIMELINE_LINE_MAX];
  timeline_line l;
  // The formatter fills buf and returns the length that bounds the string.
  ASSERT_TRUE(timeline_read_line(std::string(buf, timeline_format_second(buf, sizeof(buf), run, p)), &l));
  EXPECT_FALSE(l.end);
  EXPECT_DOUBLE_EQ(l.time_s, 1765818248.25);
  EXPECT_TRUE(l.has_interface);
  EXPECT_EQ(l.interface, "can\"1");
  EXPECT_EQ(l.direction, "rx");
  EXPECT_EQ(l.frames_total, 3500u);
  EXPECT_EQ(l.error_frames_total, 4u);
  EXPECT_EQ(l.warning_frames_total, 2u);
  EXPECT_DOUBLE_EQ(l.rate, 2500.0);
  EXPECT_EQ(l.state, "bus-off");
  // The same l is read into again, so the "bus-off" of the line before must be replaced by an
  // empty state.
  p.now.state_ok = false;
  ASSERT_TRUE(timeline_read_line(
      std::string(buf, timeline_format_end(buf, sizeof(buf), run, p, report_end::signal, 0)), &l));
  EXPECT_TRUE(l.end);
  EXPECT_EQ(l.state, "") << "null: unknown";
}

TEST(TimelineRead, OtherLinesAreRefusedAndOddFieldsUnknown) {
  timeline_line l;
  // Refused: text that is not a whole JSON object, and objects whose direction is missing or
  // neither "tx" nor "rx".
  for (const char* line : {"", "not json", "[]", "{}", "{\"direction\":\"up\"}", "{\"direction\":1}",
                           "{\"direction\":\"tx\"", "\"direction\":\"tx\""})
    EXPECT_FALSE(timeline_read_line(line, &l)) << line;
  const struct {
    const char* line;
    bool end;
    // -1 stands for unknown: no time, or one not in the expected form, as with a space in place of
    // the T.
    double time_s;
    // Tells an empty name, which counts as present, from a missing one or a number.
    bool has_interface;
    // Negative and fractional counts read as 0, while 2^64 - 1 must come back exactly.
    uint64_t frames_total;
    double rate;
  } cases[] = {
      {R"({"direction":"tx"})", false, -1, false, 0, 0},
      {R"({"type":"end","direction":"rx","interface":7,"frames_total":-5,"rate":"fast"})", true, -1, false, 0, 0},
      {R"({"type":"END","direction":"rx","time":"2025-12-15 17:04:07Z","frames_total":1.5,"rate":12})", false, -1,
       false, 0, 12},
      {R"({"direction":"tx","interface":"","time":"1970-01-01T00:00:01.5Z","frames_total":18446744073709551615})",
       false, 1.5, true, 18446744073709551615u, 0},
  };
  for (const auto& c : cases) {
    // l carries over between cases, so fields a line lacks must be reset: the rate of 12 is 0
    // again in the next case.
    ASSERT_TRUE(timeline_read_line(c.line, &l)) << c.line;
    EXPECT_EQ(l.end, c.end) << c.line;
    EXPECT_DOUBLE_EQ(l.time_s, c.time_s) << c.line;
    EXPECT_EQ(l.has_interface, c.has_interface) << c.line;
    EXPECT_EQ(l.frames_total, c.frames_total) << c.line;
    EXPECT_DOUBLE_EQ(l.rate, c.rate) << c.line;
  }
}

}  // namespace
