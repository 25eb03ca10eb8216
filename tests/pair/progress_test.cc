// The progress line from the tests' timelines: both sides from one file, a line still being
// written left for the next look, and lines that are not the timeline's ignored.
#include "pair/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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
  // The last line breaks off inside a number. Taken as it stands it would give 47 frames, so the
  // follower has to hold it back until the rest is there.
  append("{\"type\":\"second\",\"direction\":\"tx\",\"frames_total\":2350,\"rate\":2350.0,\"state\":\"error-active\"}\n"
         "not json\n"
         "{\"type\":\"second\",\"direction\":\"rx\",\"frames_total\":2349,\"error_frames_total\":1,"
         "\"warning_frames_total\":2,\"rate\":2349.0,\"state\":null}\n"
         "{\"type\":\"second\",\"direction\":\"tx\",\"frames_total\":47");
  follow_timeline(&f, &p);
  // Error frames 3 is the receiver's 1 error frame plus its 2 warning frames, and the rate shown
  // is the sender's 2350, not the receiver's 2349.
  EXPECT_EQ(progress_text(p, "can0", "can1", 58),
            "can0 -> can1: 58 s left, sent 2350, received 2349, 2350 f/s, error frames 3, can0 error-active");
  // Completes 47 to 4700. The follower carries on from where it stopped, so both calls need the
  // same f and p.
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
  // The line is taken but its negative total is not: the count stays 0 instead of wrapping to a
  // huge unsigned value.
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

namespace {

// The tests write their lines at different moments of each second and the files are read a
// moment apart: the line gives both as of the latest moment both have reached, whichever side is
// ahead (the side ahead in proportion between its lines around it); each side's latest when a
// line gives no time.
TEST(Progress, BothSidesAsOfTheSameMoment) {
  auto line = [](const char* dir, const char* time, int frames) {
    return std::string("{\"direction\":\"") + dir + "\"," + (time[0] ? std::string("\"time\":\"") + time + "\"," : "") +
           "\"frames_total\":" + std::to_string(frames) + ",\"rate\":" + std::to_string(frames / 10) + "}";
  };
  const struct {
    const char* name;
    std::vector<std::string> lines;
    const char* expected;  // "sent N, received M, R f/s"
  } cases[] = {
      {"receive timeline ahead",
       {line("tx", "2027-01-02T03:11:50.750Z", 2000), line("rx", "2027-01-02T03:11:50.250Z", 1000),
        line("rx", "2027-01-02T03:11:51.250Z", 3000), line("rx", "2027-01-02T03:11:52.250Z", 5000)},
       "sent 2000, received 2000, 200 f/s"},
      {"transmit timeline ahead",
       {line("rx", "2027-01-02T03:11:50.250Z", 1000), line("tx", "2027-01-02T03:11:50.750Z", 2000),
        line("tx", "2027-01-02T03:11:51.750Z", 4000), line("tx", "2027-01-02T03:11:52.750Z", 6000),
        line("rx", "2027-01-02T03:11:51.250Z", 2990)},
       "sent 3000, received 2990, 200 f/s"},
      {"same moment", {line("tx", "2027-01-02T03:11:51.250Z", 3000), line("rx", "2027-01-02T03:11:51.250Z", 2990)},
       "sent 3000, received 2990, 300 f/s"},
      {"one side lags past what is kept: its oldest",
       [&] {
         std::vector<std::string> v = {line("rx", "2027-01-02T03:11:30.250Z", 100)};
         for (int s = 0; s < 20; s++) {
           char t[40];
           snprintf(t, sizeof(t), "2027-01-02T03:11:%02d.750Z", 31 + s);
           v.push_back(line("tx", t, 1000 * (s + 1)));
         }
         return v;
       }(),
       "sent 5000, received 100, 500 f/s"},
      {"no receive line yet", {line("tx", "2027-01-02T03:11:50.750Z", 2000)}, "sent 2000, received 0, 200 f/s"},
      {"lines without a time", {line("tx", "", 4700), line("rx", "2027-01-02T03:11:50.250Z", 2340), line("rx", "", 4690)},
       "sent 4700, received 4690, 470 f/s"},
      {"a time that is none",
       {line("tx", "2027-01-02T03:11:50.750Z", 4700), line("rx", "2027-01-02T03:11:50.250Z", 2340),
        line("rx", "yesterday", 4690)},
       "sent 4700, received 4690, 470 f/s"},
  };
  for (const auto& c : cases) {
    progress p;
    for (const std::string& l : c.lines) ASSERT_TRUE(progress_take_line(l, &p)) << l;
    EXPECT_EQ(progress_text(p, "can0", "can1", 5), std::string("can0 -> can1: 5 s left, ") + c.expected + ", error frames 0")
        << c.name;
  }
}

// An all-ports run sums every port as of the moment its slowest timeline has reached.
TEST(Progress, AllPortsAsOfTheSameMoment) {
  const char* const ports[] = {"can0", "can1"};
  ports_progress p;
  p.ports = ports;
  p.port_count = 2;
  for (const char* line : {
           R"({"interface":"can0","direction":"tx","time":"2027-01-02T03:11:50.8Z","frames_total":100})",
           R"({"interface":"can0","direction":"tx","time":"2027-01-02T03:11:51.8Z","frames_total":200})",
           R"({"interface":"can1","direction":"rx","time":"2027-01-02T03:11:50.1Z","frames_total":99})",
           R"({"interface":"can1","direction":"tx","time":"2027-01-02T03:11:51.5Z","frames_total":300})",
           R"({"interface":"can0","direction":"rx","time":"2027-01-02T03:11:51.2Z","frames_total":290})"})
    EXPECT_TRUE(ports_progress_take_line(line, &p)) << line;
  EXPECT_EQ(ports_progress_text(p, 3), "2 ports: 3 s left, sent 400, received 389, error frames 0");
}

}  // namespace
