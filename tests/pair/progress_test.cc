// The progress line from the tests' timelines: both sides from one file, a line still being
// written left for the next look, and lines that are not the timeline's ignored.
#include "pair/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

TEST(Progress, BothSidesFromOneFileAsItGrows) {
  char path[] = "/tmp/progress_test.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto append = [&](const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  timeline_follower f;
  f.path = path;
  progress p;
  append("{\"type\":\"second\",\"direction\":\"tx\",\"frames_total\":2350,\"rate\":2350.0,\"state\":\"error-active\"}\n"
         "not json\n"
         "{\"type\":\"second\",\"direction\":\"rx\",\"frames_total\":2349,\"error_frames_total\":1,"
         "\"warning_frames_total\":2,\"rate\":2349.0,\"state\":null}\n"
         "{\"type\":\"second\",\"direction\":\"tx\",\"frames_total\":47");
  follow_timeline(&f, &p);
  EXPECT_EQ(progress_text(p, "can0", "can1", 58),
            "can0 -> can1: 58 s left, sent 2350, received 2349, 2350 f/s, error frames 3, can0 error-active");
  append("00,\"rate\":2350.0,\"state\":\"bus-off\"}\n");
  follow_timeline(&f, &p);
  EXPECT_EQ(progress_text(p, "can0", "can1", -1),
            "can0 -> can1: 0 s left, sent 4700, received 2349, 2350 f/s, error frames 3, can0 bus-off");
  close(fd);
  unlink(path);
}

TEST(Progress, OnlyTimelineLinesCount) {
  progress p;
  for (const char* line : {"", "[]", "{}", "{\"direction\":\"up\"}", "{\"direction\":1}", "{\"direction\":\"tx\""})
    EXPECT_FALSE(progress_take_line(line, &p)) << line;
  EXPECT_FALSE(p.tx.seen);
  EXPECT_TRUE(progress_take_line("{\"direction\":\"rx\",\"frames_total\":-1}", &p));
  EXPECT_EQ(p.rx.frames_total, 0u);
}

// An all-ports run: each port's last line of each direction, summed; a port in trouble named.
TEST(Progress, AllPortsSumTheLastLineOfEachPortAndDirection) {
  const char* const ports[] = {"can0", "can1", "can2"};
  ports_progress p;
  p.ports = ports;
  p.port_count = 3;
  for (const char* line : {
           R"({"interface":"can0","direction":"tx","frames_total":100,"state":"error-active"})",
           R"({"interface":"can0","direction":"tx","frames_total":300,"state":"error-active"})",
           R"({"interface":"can1","direction":"tx","frames_total":50,"state":"error-passive"})",
           R"({"interface":"can1","direction":"rx","frames_total":300,"error_frames_total":2})",
           R"({"interface":"can2","direction":"rx","frames_total":350})"})
    EXPECT_TRUE(ports_progress_take_line(line, &p)) << line;
  // Not a port of the run, or not a timeline line.
  EXPECT_FALSE(ports_progress_take_line(R"({"interface":"can9","direction":"tx","frames_total":7})", &p));
  EXPECT_FALSE(ports_progress_take_line(R"({"direction":"tx","frames_total":7})", &p));
  EXPECT_EQ(ports_progress_text(p, 12),
            "3 ports: 12 s left, sent 350, received 650, error frames 2, can1 error-passive");
}

}  // namespace
