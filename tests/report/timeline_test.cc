// The timeline's lines and the metrics text as bytes: the exact line a follower parses, lines that
// add up to the totals across wrapping kernel counters, text that cannot break a line or a label,
// and buffers too small for the text.
#include "report/timeline.h"

#include <gtest/gtest.h>
#include <linux/can/netlink.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// Its start, 1765818245 s, is 17:04:05 UTC on 2025-12-15, which the metrics test expects as
// 2025-12-15T17:04:05.123Z. Tests that need another name or arguments change a copy.
const watch_run RUN = {"can0", "tx", "1.03", "canburnin --timeline t.jsonl can0 500 0x123 11 0 1 0 2",
                       {1765818245, 123456789}};

// Figures with all three readings marked as present, so the controller fields come out as numbers.
// A zeroed run_figures has the marks off, and those fields are then null in a line and left out of
// the metrics.
run_figures figures(uint64_t frames) {
  run_figures f = {};
  f.frames = frames;
  f.stats_ok = true;
  f.berr_ok = true;
  f.state_ok = true;
  return f;
}

std::string second(const watch_run& run, const timeline_point& p) {
  char buf[TIMELINE_LINE_MAX];
  const size_t n = timeline_format_second(buf, sizeof(buf), run, p);
  return std::string(buf, n);
}

TEST(TimelineLine, SecondLineHasEveryFieldInOrder) {
  timeline_point p = {};
  p.t_s = 2.0004;
  p.prev_t_s = 1.0004;
  p.wall = {1765818247, 500000000};
  p.start = figures(0);
  p.prev = figures(1000);
  p.now = figures(3000);
  p.now.txerr = 96;
  p.now.rxerr = 3;
  p.now.state = CAN_STATE_ERROR_WARNING;
  p.now.stats[STAT_BUS_ERROR] = 5;
  p.now.stats[STAT_ERROR_WARNING] = 1;
  p.now.queued = 7;
  // 0.5 s of the bus's time in the last second, 0.9 s since the start.
  p.start.bus_known = p.prev.bus_known = p.now.bus_known = true;
  p.start.bus_ns = 100000000;
  p.prev.bus_ns = 500000000;
  p.now.bus_ns = 1000000000;
  EXPECT_EQ(second(RUN, p),
            "{\"type\":\"second\",\"t\":2.000,\"time\":\"2025-12-15T17:04:07.500Z\","
            "\"interface\":\"can0\",\"direction\":\"tx\",\"frames\":2000,\"rate\":2000.0,"
            "\"error_frames\":0,\"warning_frames\":0,\"dropped\":0,\"not_sent\":0,\"queued\":7,"
            "\"load\":0.5000,\"load_run\":0.4499,\"txerr\":96,\"rxerr\":3,\"state\":\"warning\",\"bus_error\":5,\"error_warning\":1,"
            "\"error_passive\":0,\"bus_off\":0,\"arbitration_lost\":0,\"restarts\":0,"
            "\"frames_total\":3000,\"error_frames_total\":0,\"warning_frames_total\":0}\n");
}

TEST(TimelineLine, WhatWasNeverReadIsNullNotZero) {
  timeline_point p = {};
  p.t_s = 1;
  p.now.frames = 4;
  const json j = json::parse(second(RUN, p));
  EXPECT_TRUE(j["txerr"].is_null());
  EXPECT_TRUE(j["rxerr"].is_null());
  EXPECT_TRUE(j["state"].is_null());
  EXPECT_TRUE(j["bus_off"].is_null());
  // No bit rate known (or several buses): no load.
  EXPECT_TRUE(j["load"].is_null());
  EXPECT_TRUE(j["load_run"].is_null());
  EXPECT_EQ(j["frames"], 4);
}

TEST(TimelineLine, StatesByName) {
  const struct {
    uint32_t state;
    const char* text;
  } cases[] = {{CAN_STATE_ERROR_ACTIVE, "error-active"}, {CAN_STATE_ERROR_WARNING, "warning"},
               {CAN_STATE_ERROR_PASSIVE, "passive"},     {CAN_STATE_BUS_OFF, "bus-off"},
               {CAN_STATE_STOPPED, "stopped"},           {CAN_STATE_SLEEPING, "sleeping"},
               {CAN_STATE_MAX, "unknown"},               {0xFFFFFFFFu, "unknown"}};
  // Values from CAN_STATE_MAX up name no state and must give a text all the same.
  for (const auto& c : cases) EXPECT_STREQ(can_state_text(c.state), c.text);
}

// The lines of a run, as the writer makes them: each from the figures of the line before.
TEST(TimelineLine, LinesAddUpToTheEndTotalsAcrossWrappingCounters) {
  run_figures start = figures(0);
  start.stats[STAT_BUS_ERROR] = 0xFFFFFFF0u;  // wraps during the run
  start.stats[STAT_RESTARTS] = 10;
  // Not zero, so that totals must subtract it: now.dropped ends at 2 + 5 = 7 and dropped_total is
  // 7 - 2 = 5.
  start.dropped = 2;
  const uint64_t frames[] = {0, 1500, 3100, 3100, 4800, 4812};
  // Steps modulo 2^32: 15, then 6 across the wrap, 0, 35 and 1, together 57.
  const uint32_t bus_errors[] = {0xFFFFFFF0u, 0xFFFFFFFFu, 5, 5, 40, 41};
  // The steps are 1, 0, -4, 0 and 0, so a line has to carry a negative number for the sum to reach
  // -3.
  const uint32_t restarts[] = {10, 11, 11, 7, 7, 7};  // a controller reset runs it backwards
  run_figures prev = start;
  std::string text;
  for (int i = 1; i < 6; i++) {
    timeline_point p = {};
    p.t_s = i;
    p.prev_t_s = i - 1;
    p.start = start;
    p.prev = prev;
    // Taken over first for the marks and figures the arrays do not set; without the marks
    // bus_error and restarts would be null and the get calls below would throw.
    p.now = prev;
    p.now.frames = frames[i];
    p.now.error_frames = static_cast<uint64_t>(i) * 2;
    p.now.dropped = 2 + static_cast<uint64_t>(i);
    p.now.stats[STAT_BUS_ERROR] = bus_errors[i];
    p.now.stats[STAT_RESTARTS] = restarts[i];
    char buf[TIMELINE_LINE_MAX];
    // The fifth line is the end line. It covers its own interval as well, 4812 - 4800 = 12 frames,
    // without which the sum would stop at 4800.
    const size_t n = i < 5 ? timeline_format_second(buf, sizeof(buf), RUN, p)
                           : timeline_format_end(buf, sizeof(buf), RUN, p, report_end::time, 0);
    ASSERT_GT(n, 0u);
    ASSERT_EQ(buf[n - 1], '\n');
    ASSERT_EQ(std::string(buf, n).find('\n'), n - 1) << "one line each";
    text.append(buf, n);
    // The next line counts from here, so that no frame is counted twice or lost between lines.
    prev = p.now;
  }
  uint64_t frame_sum = 0, error_sum = 0, dropped_sum = 0;
  int64_t bus_error_sum = 0, restart_sum = 0;
  json last;
  size_t pos = 0;
  int lines = 0;
  while (pos < text.size()) {
    // Relies on the newline asserted for each line: with none left, find gives npos, npos + 1 is 0
    // and the loop would start over.
    const size_t end = text.find('\n', pos);
    last = json::parse(text.substr(pos, end - pos));
    frame_sum += last["frames"].get<uint64_t>();
    error_sum += last["error_frames"].get<uint64_t>();
    dropped_sum += last["dropped"].get<uint64_t>();
    bus_error_sum += last["bus_error"].get<int64_t>();
    restart_sum += last["restarts"].get<int64_t>();
    pos = end + 1;
    lines++;
  }
  EXPECT_EQ(lines, 5);
  EXPECT_EQ(last["type"], "end");
  EXPECT_EQ(last["ended"], "time");
  EXPECT_EQ(last["exit_status"], 0);
  EXPECT_EQ(frame_sum, 4812u);
  EXPECT_EQ(last["frames_total"], 4812);
  EXPECT_EQ(error_sum, 10u);
  EXPECT_EQ(last["error_frames_total"], 10);
  EXPECT_EQ(dropped_sum, 5u);
  EXPECT_EQ(last["dropped_total"], 5);
  EXPECT_EQ(bus_error_sum, 41 + 16);  // as the report takes it: modulo 2^32 from the start
  EXPECT_EQ(restart_sum, -3);
}

TEST(TimelineLine, EndLineSaysHowItEnded) {
  const struct {
    report_end how;
    const char* text;
  } cases[] = {{report_end::enter, "enter"}, {report_end::time, "time"},
               {report_end::signal, "signal"}, {report_end::failure, "failure"}};
  for (const auto& c : cases) {
    timeline_point p = {};
    p.now.not_sent = 12;
    char buf[TIMELINE_LINE_MAX];
    const size_t n = timeline_format_end(buf, sizeof(buf), RUN, p, c.how, 1);
    const json j = json::parse(std::string(buf, n));
    EXPECT_EQ(j["ended"], c.text);
    EXPECT_EQ(j["exit_status"], 1);
    EXPECT_EQ(j["not_sent"], 12);
    EXPECT_EQ(j["not_sent_total"], 12);
  }
}

TEST(TimelineLine, AnyInterfaceNameStillParsesAndReadsBack) {
  // Bytes beyond ASCII come back as the code points of their values: a line always parses.
  const struct {
    const char* name;
    // The parsed name in UTF-8: byte 0xff becomes U+00FF, stored as c3 bf, and the two bytes of an
    // accented e become two characters, U+00C3 and U+00A9, in four bytes.
    const char* back;
  } cases[] = {{"can\"0", "can\"0"},   {"a\\b", "a\\b"},         {"tab\there", "tab\there"},
               {"\x01\x7f", "\x01\x7f"}, {"\xff", "\xc3\xbf"}, {"caf\xc3\xa9", "caf\xc3\x83\xc2\xa9"}};
  for (const auto& c : cases) {
    watch_run run = RUN;
    run.interface = c.name;
    timeline_point p = {};
    const std::string line = second(run, p);
    ASSERT_FALSE(line.empty()) << c.name;
    EXPECT_EQ(json::parse(line)["interface"].get<std::string>(), c.back);
  }
}

TEST(TimelineLine, TooSmallABufferGivesNothingRatherThanHalfALine) {
  timeline_point p = {};
  char buf[TIMELINE_LINE_MAX];
  const size_t full = timeline_format_second(buf, sizeof(buf), RUN, p);
  ASSERT_GT(full, 0u);
  // full does not count the terminator, so a buffer of full bytes is still one short, and full + 1
  // is the smallest that works.
  for (size_t size : {size_t{0}, size_t{1}, full - 1, full}) {
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(timeline_format_second(buf, size, RUN, p), 0u) << size;
    // A buffer of size 0 has no room even for the terminator, so its first byte is not looked at.
    if (size > 0) {
      EXPECT_EQ(buf[0], '\0');
    }
  }
  EXPECT_EQ(timeline_format_second(buf, full + 1, RUN, p), full);
}

std::string metrics(const watch_run& run, const timeline_point& p, const metrics_state& st) {
  char buf[METRICS_TEXT_MAX];
  const size_t n = metrics_format(buf, sizeof(buf), run, p, st);
  return std::string(buf, n);
}

// Matches whole lines only, after a newline or at the very start of the text, so a sample ending
// in " 1" is not found in one ending in " 128".
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(Metrics, FiguresSinceTheStartWithTheirTypes) {
  timeline_point p = {};
  p.t_s = 12.5;
  p.start = figures(0);
  // Not zero at the start: the metric counts from there, 4 - 3 = 1, and does not show the kernel's
  // own 4.
  p.start.stats[STAT_BUS_OFF] = 3;
  p.now = figures(25000);
  p.now.stats[STAT_BUS_OFF] = 4;
  p.now.txerr = 128;
  p.now.state = CAN_STATE_ERROR_PASSIVE;
  const std::string text = metrics(RUN, p, {false, report_end::failure, 0, 2000.0});
  const std::string l = "{interface=\"can0\",direction=\"tx\"}";
  EXPECT_TRUE(has_line(text, "# TYPE canburnin_frames_total counter")) << text;
  EXPECT_TRUE(has_line(text, "canburnin_frames_total" + l + " 25000")) << text;
  EXPECT_TRUE(has_line(text, "canburnin_frame_rate" + l + " 2000.0")) << text;
  EXPECT_TRUE(has_line(text, "canburnin_elapsed_seconds" + l + " 12.500")) << text;
  EXPECT_TRUE(has_line(text, "canburnin_running" + l + " 1")) << text;
  EXPECT_TRUE(has_line(text, "canburnin_controller_tx_errors" + l + " 128")) << text;
  EXPECT_TRUE(has_line(text, "canburnin_kernel_bus_off_total" + l + " 1")) << text;
  EXPECT_TRUE(has_line(text, "canburnin_start_time_seconds" + l + " 1765818245.123")) << text;
  // The state is one sample per name, 1 for the current one and 0 for another.
  EXPECT_TRUE(has_line(text, "canburnin_controller_state{interface=\"can0\",direction=\"tx\",state=\"passive\"} 1"));
  EXPECT_TRUE(has_line(text, "canburnin_controller_state{interface=\"can0\",direction=\"tx\",state=\"error-active\"} 0"));
  EXPECT_TRUE(has_line(text,
                       "canburnin_info{interface=\"can0\",direction=\"tx\",version=\"1.03\","
                       "arguments=\"canburnin --timeline t.jsonl can0 500 0x123 11 0 1 0 2\","
                       "start_time=\"2025-12-15T17:04:05.123Z\"} 1"));
  EXPECT_EQ(text.find("canburnin_exit_status"), std::string::npos) << "only at the end";
  EXPECT_EQ(text.back(), '\n');
}

TEST(Metrics, TheEndAddsHowAndTheStatusAndUnreadFiguresAreLeftOut) {
  timeline_point p = {};
  p.wall = {1765818300, 250000000};
  const std::string text = metrics(RUN, p, {true, report_end::signal, 0, 0.0});
  const std::string l = "{interface=\"can0\",direction=\"tx\"";
  EXPECT_TRUE(has_line(text, "canburnin_end_time_seconds" + l + "} 1765818300.250")) << text;
  EXPECT_TRUE(has_line(text, "canburnin_running" + l + "} 0")) << text;
  EXPECT_TRUE(has_line(text, "canburnin_exit_status" + l + "} 0")) << text;
  EXPECT_TRUE(has_line(text, "canburnin_ended_info" + l + ",ended=\"signal\"} 1")) << text;
  EXPECT_EQ(text.find("controller_"), std::string::npos);
  EXPECT_EQ(text.find("kernel_bus_off"), std::string::npos);
}

TEST(Metrics, KernelCountersNeverFallBelowTheirStartAndTakeAResetAsPrometheusDoes) {
  // The kernel's bus-off count read at the start and at each line after, and the counter the
  // metrics must show at each line. Its counters go back only when they are reset (a driver
  // reloaded), and count from 0 again: the step is then the value read.
  const struct {
    const char* what;
    std::vector<uint32_t> reads;
    std::vector<uint64_t> shown;
  } cases[] = {
      {"counts up", {3, 3, 4, 6}, {0, 1, 3}},
      {"ends below its start", {5, 2}, {2}},
      {"reset mid-run, then counts on", {10, 12, 1, 4}, {2, 3, 6}},
      {"reset to 0", {10, 0, 0, 2}, {0, 0, 2}},
      {"wraps at 2^32", {0xFFFFFFFEu, 0xFFFFFFFFu, 1}, {1, 3}},
  };
  const std::string l = "{interface=\"can0\",direction=\"tx\"}";
  for (const auto& c : cases) {
    timeline_point p = {};
    p.start = figures(0);
    p.start.stats[STAT_BUS_OFF] = c.reads[0];
    p.prev = p.start;
    for (size_t i = 1; i < c.reads.size(); i++) {
      p.now = figures(0);
      p.now.stats[STAT_BUS_OFF] = c.reads[i];
      const std::string text = metrics(RUN, p, {false, report_end::failure, 0, 0.0});
      EXPECT_TRUE(has_line(text, "canburnin_kernel_bus_off_total" + l + " " + std::to_string(c.shown[i - 1])))
          << c.what << ", line " << i << "\n" << text;
      stats_count(p.stats_counted, p.prev, p.now);
      p.prev = p.now;
    }
  }
}

// Every metric the file can hold, with its type: the rack's dashboard and alerting rules are
// checked against tests/monitoring/fixture/formatter/canburnin.prom, this text of a run whose
// every figure was read, at its end. A metric added, renamed or retyped here is to be written
// there too (the text printed below).
// Sequence mode's four counts, at the line's moment, after every other field; without the mode
// neither the lines nor the metrics name them (the tests above hold those byte for byte).
TEST(TimelineAndMetrics, SequenceModeCarriesTheFourCounts) {
  const watch_run rx = {"can1", "rx", "1.03", "canburnin --sequence --timeline t.jsonl can1 500 0x123 11 0 1 0 1",
                        {1765818245, 123456789}};
  timeline_point p = {};
  p.t_s = 3;
  p.prev_t_s = 2;
  p.start = figures(0);
  p.prev = figures(100);
  p.prev.sequence = true;
  p.now = figures(200);
  p.now.sequence = true;
  p.now.lost = 2;
  p.now.duplicated = 1;
  p.now.late = 3;
  p.now.damaged = 4;
  const std::string line = second(rx, p);
  EXPECT_NE(line.find(",\"warning_frames_total\":0,\"lost\":2,\"duplicated\":1,\"late\":3,\"damaged\":4}\n"),
            std::string::npos)
      << line;
  char buf[TIMELINE_LINE_MAX];
  const json end = json::parse(std::string(buf, timeline_format_end(buf, sizeof(buf), rx, p, report_end::signal, 0)));
  EXPECT_EQ(end["lost"], 2);
  EXPECT_EQ(end["ended"], "signal");

  const std::string text = metrics(rx, p, {false, report_end::failure, 0, 100.0});
  const std::string l = "{interface=\"can1\",direction=\"rx\"}";
  EXPECT_TRUE(has_line(text, "# TYPE canburnin_sequence_lost_frames gauge")) << text;
  EXPECT_TRUE(has_line(text, "canburnin_sequence_lost_frames" + l + " 2")) << text;
  EXPECT_TRUE(has_line(text, "canburnin_sequence_duplicated_frames_total" + l + " 1")) << text;
  EXPECT_TRUE(has_line(text, "canburnin_sequence_late_frames_total" + l + " 3")) << text;
  EXPECT_TRUE(has_line(text, "canburnin_sequence_damaged_frames_total" + l + " 4")) << text;

  p.now.sequence = false;
  EXPECT_EQ(second(rx, p).find("\"lost\""), std::string::npos);
  EXPECT_EQ(metrics(rx, p, {false, report_end::failure, 0, 100.0}).find("canburnin_sequence"), std::string::npos);

  // The longest command line a metrics file holds still leaves room for them.
  const std::string arguments(1023, '"');
  const watch_run longest = {"a-name-of-16-ch", "rx", "1.03", arguments.c_str(), {1765818245, 0}};
  p.now.sequence = true;
  p.now.lost = p.now.duplicated = p.now.late = p.now.damaged = UINT64_MAX;
  EXPECT_GT(metrics(longest, p, {true, report_end::failure, 1, 1e300}).size(), 0u);
}

TEST(Metrics, TheDashboardsFixtureHasEveryMetricOfTheFile) {
  timeline_point p = {};
  p.t_s = 60.0;
  p.wall = {1765818305, 123000000};
  p.start = figures(0);
  p.prev = figures(0);
  p.now = figures(270000);
  // The frames' time on the bus, known where the bit rate is.
  p.start.bus_known = p.prev.bus_known = p.now.bus_known = true;
  p.now.bus_ns = 270000ull * 150000;
  const std::string text = metrics(RUN, p, {true, report_end::time, 0, 4500.0});
  const auto types = [](const std::string& t) {
    std::istringstream in(t);
    std::string line, out;
    while (std::getline(in, line))
      if (line.rfind("# TYPE ", 0) == 0) out += line + "\n";
    return out;
  };
  std::ifstream f(CANBURNIN_SOURCE_DIR "/tests/monitoring/fixture/formatter/canburnin.prom");
  std::stringstream fixture;
  fixture << f.rdbuf();
  EXPECT_EQ(types(fixture.str()), types(text)) << "the file now reads:\n" << text;
}

TEST(Metrics, LabelValuesAreEscaped) {
  watch_run run = RUN;
  run.interface = "a\"b\\c";
  run.arguments = "x\ny \"z\"";
  timeline_point p = {};
  const std::string text = metrics(run, p, {false, report_end::failure, 0, 0.0});
  // In the text a quote gets a backslash before it and a backslash is doubled, so the 5 characters
  // of the name become 7.
  EXPECT_NE(text.find("interface=\"a\\\"b\\\\c\""), std::string::npos) << text;
  EXPECT_NE(text.find("arguments=\"x\\ny \\\"z\\\"\""), std::string::npos) << text;
  // Every sample is one line: the newline in the arguments did not start one.
  EXPECT_EQ(text.find("\ny \""), std::string::npos);
  char small[100];
  EXPECT_EQ(metrics_format(small, sizeof(small), run, p, {false, report_end::failure, 0, 0.0}), 0u);
}

// A test that failed before it began: the end line and the metrics name the port, the direction
// and the times its report gives, nothing counted and nothing read, and the status it ended with.
TEST(NeverBegan, EndLineAndMetricsAreTheReports) {
  const struct {
    const char* interface;
    int mode;
    const char* direction;
  } cases[] = {{"lo", 1, "rx"}, {"any", 2, "tx"}, {"can0", 2, "tx"}, {"nosuch0", 1, "rx"}};
  for (const auto& c : cases) {
    auto r = std::make_unique<burnin_report>();
    snprintf(r->interface, sizeof(r->interface), "%s", c.interface);
    r->mode = c.mode;
    r->start = {1765818245, 123456789};
    r->end = {1765818245, 373456789};
    r->duration_s = 0.25;
    r->ended = report_end::failure;
    r->exit_status = 1;
    // What an earlier run left in the records must not show.
    watch_run run = RUN;
    timeline_point p = {};
    p.now = figures(500);
    timeline_never_began(*r, &run, &p);

    char buf[TIMELINE_LINE_MAX];
    const size_t n = timeline_format_end(buf, sizeof(buf), run, p, r->ended, 1);
    const json j = json::parse(std::string(buf, n));
    EXPECT_EQ(j["interface"], c.interface);
    EXPECT_EQ(j["direction"], c.direction);
    EXPECT_EQ(j["t"], 0.25);
    EXPECT_EQ(j["time"], "2025-12-15T17:04:05.373Z");
    for (const char* zero : {"frames", "frames_total", "error_frames_total", "dropped_total", "not_sent_total", "queued"})
      EXPECT_EQ(j[zero], 0) << zero;
    for (const char* unknown : {"txerr", "state", "bus_off", "restarts"}) EXPECT_TRUE(j[unknown].is_null()) << unknown;
    EXPECT_EQ(j["ended"], "failure");
    EXPECT_EQ(j["exit_status"], 1);

    const std::string text = metrics(run, p, {true, report_end::failure, 1, 0.0});
    const std::string l = std::string("{interface=\"") + c.interface + "\",direction=\"" + c.direction + "\"";
    EXPECT_TRUE(has_line(text, "canburnin_start_time_seconds" + l + "} 1765818245.123")) << text;
    EXPECT_TRUE(has_line(text, "canburnin_elapsed_seconds" + l + "} 0.250")) << text;
    EXPECT_TRUE(has_line(text, "canburnin_frames_total" + l + "} 0")) << text;
    EXPECT_TRUE(has_line(text, "canburnin_exit_status" + l + "} 1")) << text;
    EXPECT_TRUE(has_line(text, "canburnin_ended_info" + l + ",ended=\"failure\"} 1")) << text;
    EXPECT_EQ(text.find("controller_"), std::string::npos) << text;
  }
}

}  // namespace
