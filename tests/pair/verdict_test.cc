// The two-port verdict decided on report records: what passes, what fails and why, the table.
#include "pair/verdict.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pair/line_rate.h"
#include "tests/report/frame_fixture.h"

namespace {

// Builds transmit and receive reports in memory, has pair_decide compare them, and checks the
// verdict in its fields, its printed table, its JSON and its JUnit text. Reports are made first,
// with rates, times, error counts or sequence streams set on them as a case needs, and then
// decided into a fresh verdict. Reasons found by the run itself are added before pair_decide,
// while an interruption is set after it, because it replaces what was collected. The helpers turn
// a verdict into text so that whole lines can be compared.
std::unique_ptr<burnin_report> report(int mode, std::vector<report_frame> frames) {
  // make_unique value-initializes the report, so the counts start at 0, and rates, times and error
  // counts stay zero unless a test sets them.
  auto r = std::make_unique<burnin_report>();
  r->mode = mode;
  for (const auto& f : frames) {
    r->frames[r->frame_count++] = f;
    // Keeps the report's total equal to the sum of its rows.
    r->total += f.count;
  }
  return r;
}

// Four standard frames, each with its own identifier and two payload bytes, and the count of each
// in order. A count of 0 still makes a row, which is how "nothing-sent" gets a report with frames
// but none sent.
std::vector<report_frame> pattern(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  return {frame(0x123, {0, 0}, a), frame(0x124, {0x10, 0x10}, b), frame(0x125, {0x20, 0x20}, c),
          frame(0x126, {0x30, 0x30}, d)};
}

std::string printed(const pair_verdict& v) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  pair_print(f, v, "can0", "can1");
  // The buffer and its size are only certain to be up to date once the stream is flushed or
  // closed, so the string is made after this. The buffer then belongs to the caller and is freed
  // here.
  fclose(f);
  std::string s(buf, size);
  free(buf);
  return s;
}

// The verdict comes last in the output, so the search runs from the end. If the word were not
// there, substr would throw and the test would fail.
std::string verdict_line(const pair_verdict& v) {
  const std::string s = printed(v);
  return s.substr(s.rfind("VERDICT"));
}

// For the tests that need JSON but do not look at the run's own data. The last two fields are the
// tags and their number, none here.
const pair_run_info kInfo = {"1.03", "can0", "can1", "500", 500000, 0, 8, 10, {0, 0}, {10, 0}, nullptr, 0};

TEST(PairVerdict, PassesWhenEveryFrameArrivedExactlyOnce) {
  // The fourth count is 9 and not 10: each frame is compared with itself on the other side, not
  // with its neighbours, and the total is 39. No bit rate is set, so the expected text has no bus
  // line.
  auto tx = report(2, pattern(10, 10, 10, 9));
  auto rx = report(1, pattern(10, 10, 10, 9));
  auto v = std::make_unique<pair_verdict>();
  pair_decide(tx.get(), rx.get(), v.get());
  EXPECT_TRUE(v->pass);
  EXPECT_EQ(printed(*v),
            "frame                            sent     received\n"
            "123#0000                           10           10\n"
            "124#1010                           10           10\n"
            "125#2020                           10           10\n"
            "126#3030                            9            9\n"
            "all frames                         39           39\n"
            "error frames: 0, warning frames: 0\n"
            "VERDICT: PASS: all 39 frames sent on can0 were received on can1 exactly once "
            "(4 frames of the pattern), no error frames\n");
}

// The bus's load: the transmit test's frames at their exact times on the wire, at the rate its
// kernel set, over its time; never above the whole bus, what ran past the test's end said apart.
TEST(PairVerdict, BusLoadFromTheFramesTimeOnTheWire) {
  // The four identifiers are each sent the given number of times. In one second at 125000 bit/s
  // 1000 such frames fit and 2400 do not. The third case would fit at the 500000 asked for, but
  // not at the 125000 set, so it shows which of the two rates counts.
  struct {
    uint64_t each;
    uint32_t asked, set;
    bool past;
  } cases[] = {{250, 125000, 0, false}, {600, 125000, 0, true}, {600, 500000, 125000, true}, {250, 0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.each);
    auto tx = report(2, pattern(c.each, c.each, c.each, c.each));
    auto rx = report(1, pattern(c.each, c.each, c.each, c.each));
    tx->bitrate_bps = c.asked;
    tx->bitrate_set = c.set;
    // Start and end are exactly one second apart, so the seconds on the wire and the share of the
    // run's time are the same number. The sums below rely on this.
    tx->start = {1765818245, 0};
    tx->end = {1765818246, 0};
    auto v = std::make_unique<pair_verdict>();
    pair_decide(tx.get(), rx.get(), v.get());
    // Frames past the test's end are reported but do not fail the run.
    EXPECT_TRUE(v->pass);
    const std::string out = printed(*v);
    // With neither rate known there is no load to work out: the verdict says so in bus_known and
    // the bus line is left out.
    if (c.asked == 0) {
      EXPECT_FALSE(v->bus_known);
      EXPECT_EQ(out.find("bus: "), std::string::npos) << out;
      continue;
    }
    // The expected time uses the rate the kernel set, and the one asked for only where none was
    // set.
    const double wire = pattern_bus_seconds(*tx, false, false, c.set != 0 ? c.set : c.asked, 0);
    EXPECT_DOUBLE_EQ(v->bus_time_s, wire);
    EXPECT_EQ(v->past_end_s > 0, c.past);
    EXPECT_LE(v->load, 1.0);
    // The time on the wire is split without loss: up to the full second counts as load, the
    // remainder as past the end. For 1.2 s that would be a load of 1.0 and 0.2 s past it.
    EXPECT_DOUBLE_EQ(v->load + v->past_end_s, wire);
    char line[160];
    if (c.past)
      snprintf(line, sizeof(line),
               "\nbus: 100.0 %% of its time over 1.0 s, %.3f s of frames past the test's end (frames the adapter "
               "held then)\n", wire - 1.0);
    else
      snprintf(line, sizeof(line), "\nbus: %.1f %% of its time over 1.0 s\n", wire * 100.0);
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
}

TEST(PairVerdict, RatesTheKernelSetAreShownWhereTheyDiffer) {
  auto tx = report(2, pattern(10, 10, 10, 10));
  auto rx = report(1, pattern(10, 10, 10, 10));
  // Both ports were asked for the same rate, and only the transmitter's kernel set another, so
  // just one of them gets a line.
  tx->bitrate_bps = rx->bitrate_bps = 300000;
  tx->bitrate_set = 296296;  // an 8 MHz clock's nearest rate
  rx->bitrate_set = 300000;
  auto v = std::make_unique<pair_verdict>();
  pair_decide(tx.get(), rx.get(), v.get());
  EXPECT_TRUE(v->pass);
  const std::string out = printed(*v);
  // The difference is -3704 of 300000 bit/s, which prints as -1.2 %. It is information and not a
  // fault: the verdict beside it is still PASS.
  EXPECT_NE(out.find("\ncan0: asked 300000 bit/s, set 296296 (-1.2 %)\nVERDICT: PASS"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("can1: asked"), std::string::npos);
  pair_run_info info = {"1.03", "can0", "can1", "300", 300000, 0, 8, 3, {}, {}, nullptr, 0};
  auto j = nlohmann::json::parse(pair_verdict_json(*v, info));
  // The JSON gives both rates for each port, also where they agree and the printed text is silent.
  EXPECT_EQ(j["tx_bitrate"], (nlohmann::json{{"asked", 300000}, {"set", 296296}}));
  EXPECT_EQ(j["rx_bitrate"], (nlohmann::json{{"asked", 300000}, {"set", 300000}}));
  EXPECT_EQ(j["schema_version"], 1);
}

TEST(PairVerdict, JunitHasOneCaseForThePairAndItsReasons) {
  // The angle brackets are there to be escaped. The part before the equals sign becomes the
  // property's name, the part after it its value.
  const char* tags[] = {"serial=A<1234>", "station=7"};
  // The run starts 100 s after the epoch, which is 00:01:40, and ends 3.5 s later: both appear in
  // the expected text.
  pair_run_info info = {"1.03", "can0", "can1", "500", 500000, 0, 8, 3, {100, 0}, {103, 500000000}, tags, 2};
  auto v = std::make_unique<pair_verdict>();
  auto tx = report(2, pattern(1, 1, 1, 1));
  auto rx = report(1, pattern(1, 1, 1, 1));
  pair_decide(tx.get(), rx.get(), v.get());
  const pair_junit_run run = {"bench-1", "canburnin-pair", {}, {}};
  std::string x = pair_verdict_junit(*v, info, false, run);
  EXPECT_NE(x.find("<testsuites tests=\"1\" failures=\"0\" errors=\"0\" skipped=\"0\" time=\"3.500\">"),
            std::string::npos) << x;
  EXPECT_NE(x.find(" timestamp=\"1970-01-01T00:01:40+00:00\" hostname=\"bench-1\">"), std::string::npos) << x;
  EXPECT_NE(x.find("<testcase classname=\"canburnin-pair\" name=\"can0 -&gt; can1\" time=\"3.500\"/>"),
            std::string::npos) << x;
  EXPECT_NE(x.find("<property name=\"tag:serial\" value=\"A&lt;1234&gt;\"/>"), std::string::npos) << x;

  // This reason has every character that needs care: angle brackets, quotes, an ampersand and the
  // byte 0x01. XML 1.0 does not allow that byte even when escaped, so the expected text drops it
  // and ends in "co".
  pair_add_reason(v.get(), pair_cause::rx_bringup_failed, "can1", "the <receive> test on \"can1\" & co\x01");
  // A null port means that the cause concerns the pair as a whole. With two reasons the failure's
  // message attribute holds the first alone, and its body holds both, one to a line.
  pair_add_reason(v.get(), pair_cause::frames_missing, nullptr, "2 frames sent were not received");
  x = pair_verdict_junit(*v, info, false, run);
  EXPECT_NE(x.find("failures=\"1\" errors=\"0\""), std::string::npos) << x;
  EXPECT_NE(x.find("<failure message=\"the &lt;receive&gt; test on &quot;can1&quot; &amp; co\" type=\"FAIL\">"
                   "the &lt;receive&gt; test on &quot;can1&quot; &amp; co\n2 frames sent were not received"
                   "</failure>"), std::string::npos) << x;
  // The station could not run it: an error, not a failure of the board.
  x = pair_verdict_junit(*v, info, true, run);
  // The verdict is the same as before. The third argument alone moves the case from failures to
  // errors.
  EXPECT_NE(x.find("failures=\"0\" errors=\"1\""), std::string::npos) << x;
  EXPECT_NE(x.find("<error message="), std::string::npos) << x;

  // Both tests' logs under the case, each under its name; the classname as given.
  const pair_junit_run logged = {"bench-1", "A<1234>", {"sent 5\n"}, {"got <5>"}};
  // The receive log has no newline at its end and the output adds one, while the transmit log's
  // own is not doubled. The log is escaped like the rest.
  x = pair_verdict_junit(*v, info, false, logged);
  EXPECT_NE(x.find("<testcase classname=\"A&lt;1234&gt;\" name=\"can0 -&gt; can1\""), std::string::npos) << x;
  EXPECT_NE(x.find("</failure>\n      <system-out>--- transmit test on can0 ---\nsent 5\n"
                   "--- receive test on can1 ---\ngot &lt;5&gt;\n</system-out>\n    </testcase>"),
            std::string::npos) << x;
}

TEST(PairVerdict, FailuresSayWhy) {
  // Missing and surplus frames are counted row by row, not from the totals. In "other-payload" 4
  // frames were sent and 4 received, but 123#0000 is one short and 123#0001 one too many, so both
  // reasons appear. "same-id-extended" shows that the identifier's format belongs to what is
  // compared, too.
  struct {
    const char* name;
    std::vector<report_frame> sent, received;
    uint64_t errors, warnings;
    const char* verdict;
    // The fields from here on have defaults, so a case that does not concern them can stop after
    // its verdict.
    uint64_t kernel_dropped = 0;
    uint64_t not_sent = 0;
    int32_t bus_off = 0, error_passive = 0;
    // The causes beside the reasons: "code@port", "@" alone for the pair as a whole.
    std::vector<std::string> causes = {};
  } cases[] = {
      {"lost", pattern(10, 10, 10, 10), pattern(10, 9, 10, 10), 0, 0,
       "VERDICT: FAIL: 1 frames sent were not received\n", 0, 0, 0, 0, {"frames_missing@"}},
      {"doubled", pattern(10, 10, 10, 10), pattern(10, 10, 11, 10), 0, 0,
       "VERDICT: FAIL: 1 frames received were not sent (or more often than sent)\n", 0, 0, 0, 0,
       {"frames_extra@"}},
      {"stranger", pattern(1, 1, 1, 1),
       [] { auto p = pattern(1, 1, 1, 1); p.push_back(frame(0x7FF, {1}, 5)); return p; }(), 0, 0,
       "VERDICT: FAIL: 5 frames received were not sent (or more often than sent)\n"},
      {"other-payload", pattern(1, 1, 1, 1),
       {frame(0x123, {0, 1}, 1), frame(0x124, {0x10, 0x10}, 1), frame(0x125, {0x20, 0x20}, 1),
        frame(0x126, {0x30, 0x30}, 1)}, 0, 0,
       "VERDICT: FAIL: 1 frames sent were not received; 1 frames received were not sent (or more "
       "often than sent)\n"},
      {"same-id-extended", {frame(0x123, {}, 1)}, {frame(0x123, {}, 1, true)}, 0, 0,
       "VERDICT: FAIL: 1 frames sent were not received; 1 frames received were not sent (or more "
       "often than sent)\n"},
      {"error-frames", pattern(1, 1, 1, 1), pattern(1, 1, 1, 1), 1, 2,
       "VERDICT: FAIL: 1 error and 2 warning frames received\n", 0, 0, 0, 0, {"error_frames@can1"}},
      {"nothing-sent", pattern(0, 0, 0, 0), {}, 0, 0, "VERDICT: FAIL: nothing was sent\n", 0, 0, 0, 0, {"nothing_sent@can0"}},
      {"dropped-by-the-kernel", pattern(10, 10, 10, 10), pattern(10, 10, 8, 10), 0, 0,
       "VERDICT: FAIL: 2 frames sent were not received; the receiving kernel dropped 2 frames, its "
       "socket's queue full\n", 2, 0, 0, 0, {"frames_missing@", "kernel_dropped@can1"}},
      // A transmitter in bus-off: what crossed agrees, the rest never left it.
      {"bus-off", pattern(5, 5, 5, 5), pattern(5, 5, 5, 5), 0, 0,
       "VERDICT: FAIL: can0 went bus-off 1 times during the run; 40 frames accepted by the kernel "
       "on can0 were never sent\n", 0, 40, 1, 0, {"tx_bus_off@can0", "tx_not_sent@can0"}},
      {"not-sent-alone", pattern(5, 5, 5, 5), pattern(5, 5, 5, 5), 0, 0,
       "VERDICT: FAIL: 3 frames accepted by the kernel on can0 were never sent\n", 0, 3, 0, 0,
       {"tx_not_sent@can0"}},
      {"error-passive", pattern(5, 5, 5, 5), pattern(5, 5, 5, 5), 0, 0,
       "VERDICT: FAIL: can0 went error-passive 2 times during the run\n", 0, 0, 0, 2,
       {"tx_error_passive@can0"}},
  };
  for (const auto& c : cases) {
    auto tx = report(2, c.sent);
    auto rx = report(1, c.received);
    rx->error_frames = c.errors;
    rx->warning_frames = c.warnings;
    rx->kernel_dropped = c.kernel_dropped;
    // The reasons and causes take the port from the reports, as in "can0 went bus-off", so both
    // names have to be set before pair_decide.
    snprintf(tx->interface, sizeof(tx->interface), "can0");
    snprintf(rx->interface, sizeof(rx->interface), "can1");
    tx->not_sent = c.not_sent;
    // How often the state was entered during the run. One time is enough to fail it, even where
    // all the counts agree.
    tx->stats_delta[STAT_BUS_OFF] = c.bus_off;
    tx->stats_delta[STAT_ERROR_PASSIVE] = c.error_passive;
    auto v = std::make_unique<pair_verdict>();
    pair_decide(tx.get(), rx.get(), v.get());
    EXPECT_FALSE(v->pass) << c.name;
    // Where there are several reasons the line joins them with semicolons, so this checks their
    // order as well as their text.
    EXPECT_EQ(verdict_line(*v), c.verdict) << c.name;
    // The cases that list no causes check the verdict's line alone.
    if (c.causes.empty()) continue;
    // One cause per reason, in the same order and with the same text; reasons stay as they were.
    const auto j = nlohmann::json::parse(pair_verdict_json(*v, kInfo));
    // Asserted because the loop below uses one index for both arrays.
    ASSERT_EQ(j["causes"].size(), j["reasons"].size()) << c.name;
    std::vector<std::string> causes;
    for (size_t i = 0; i < j["causes"].size(); i++) {
      const auto& cause = j["causes"][i];
      EXPECT_EQ(cause["text"], j["reasons"][i]) << c.name;
      // A null port gives an empty name: "frames_missing@" for the pair, "kernel_dropped@can1" for
      // one port.
      causes.push_back(cause["code"].get<std::string>() + "@" +
                       (cause["port"].is_null() ? "" : cause["port"].get<std::string>()));
    }
    EXPECT_EQ(causes, c.causes) << c.name;
  }
}

TEST(PairVerdict, TableMarksTheRowsThatDifferAndListsFramesNeverSent) {
  // The first frame is extended and remote, which prints as eight digits and "#R"; the second is
  // standard and padded to three digits.
  auto tx = report(2, {frame(0x12345678, {}, 4, true, true), frame(0x1, {0xAB}, 4)});
  // The receiver has its rows in another order, so they must be matched by frame and not by place.
  // The table keeps the sender's order and puts what was only received after it. Both totals are 8
  // although two rows differ: 001#AB lost one and 002#CD came from nowhere.
  auto rx = report(1, {frame(0x1, {0xAB}, 3), frame(0x12345678, {}, 4, true, true),
                       frame(0x2, {0xCD}, 1)});
  auto v = std::make_unique<pair_verdict>();
  pair_decide(tx.get(), rx.get(), v.get());
  const std::string s = printed(*v);
  EXPECT_EQ(s.substr(0, s.find("error frames")),
            "frame                            sent     received\n"
            "12345678#R                          4            4\n"
            "001#AB                              4            3  differs\n"
            "002#CD                              0            1  differs\n"
            "all frames                          8            8\n");
}

TEST(PairVerdict, ReasonsFromTheRunFailItAndComeFirst) {
  auto tx = report(2, pattern(1, 1, 1, 1));
  auto rx = report(1, pattern(1, 1, 1, 1));
  auto v = std::make_unique<pair_verdict>();
  // Added before pair_decide, which must keep it. All frames agree here, so this reason alone
  // turns the verdict to FAIL.
  pair_add_reason(v.get(), pair_cause::rx_ended_early, "can1", "the receive test ended before it was stopped (status %d)", 0);
  pair_decide(tx.get(), rx.get(), v.get());
  EXPECT_FALSE(v->pass);
  EXPECT_EQ(verdict_line(*v), "VERDICT: FAIL: the receive test ended before it was stopped (status 0)\n");

  auto missing = std::make_unique<pair_verdict>();
  pair_add_reason(missing.get(), pair_cause::report_missing, "can1", "the receive test left no report");
  // A report may be null: the other side is still counted, with 4 sent and 0 received.
  pair_decide(tx.get(), nullptr, missing.get());
  EXPECT_FALSE(missing->pass);
  EXPECT_EQ(missing->sent_total, 4u);
  EXPECT_EQ(missing->received_total, 0u);
  // What the run found comes first among the causes too, with the port it concerns.
  const auto j = nlohmann::json::parse(pair_verdict_json(*v, kInfo));
  EXPECT_EQ(j["causes"][0], nlohmann::json({{"code", "rx_ended_early"}, {"port", "can1"},
                                            {"text", "the receive test ended before it was stopped (status 0)"}}));

  // Nothing to compare and nothing said: the verdict still names a cause.
  auto none = std::make_unique<pair_verdict>();
  // With both reports null there is no row that could differ, and without a reason of its own the
  // verdict would not say why it is no PASS.
  pair_decide(nullptr, nullptr, none.get());
  const auto k = nlohmann::json::parse(pair_verdict_json(*none, kInfo));
  EXPECT_EQ(k["reasons"], nlohmann::json::array({"no reports to compare"}));
  EXPECT_EQ(k["causes"], nlohmann::json::parse(R"([{"code": "no_reports", "port": null,
                                                   "text": "no reports to compare"}])"));
}

TEST(PairVerdict, AnInterruptedRunHasTheInterruptionAloneAndKeepsItsCounts) {
  // A receive test stopped early and frames short: what a stop leaves is shown, blamed on nothing.
  auto tx = report(2, pattern(10, 10, 10, 10));
  // Seven frames of 0x126 are short, which without the interruption would be a reason of its own.
  auto rx = report(1, pattern(10, 10, 10, 3));
  auto v = std::make_unique<pair_verdict>();
  pair_add_reason(v.get(), pair_cause::rx_ended_early, "can1", "the receive test ended before it was stopped (status %d)", 0);
  pair_decide(tx.get(), rx.get(), v.get());
  // Has to come after pair_decide: it removes the reasons gathered so far, both the early end and
  // the missing frames, and leaves the signal as the only one.
  pair_set_interrupted(v.get(), 2);
  EXPECT_FALSE(v->pass);
  const std::string s = printed(*v);
  // Only the reasons are replaced. The table and the totals, 40 sent and 33 received, stay as they
  // were counted.
  EXPECT_NE(s.find("126#3030                           10            3  differs\n"), std::string::npos) << s;
  EXPECT_EQ(verdict_line(*v), "VERDICT: FAIL: interrupted by signal 2 before the end\n");
  const auto j = nlohmann::json::parse(pair_verdict_json(*v, kInfo));
  EXPECT_EQ(j["causes"], nlohmann::json::parse(R"([{"code": "interrupted", "port": null,
                                                   "text": "interrupted by signal 2 before the end"}])"));
  EXPECT_EQ(j["sent_total"], 40);
  EXPECT_EQ(j["received_total"], 33);
}

TEST(PairVerdict, JsonCarriesTheVerdictAndEveryRow) {
  auto tx = report(2, pattern(2, 2, 2, 2));
  auto rx = report(1, pattern(2, 2, 2, 1));
  auto v = std::make_unique<pair_verdict>();
  pair_decide(tx.get(), rx.get(), v.get());
  const char* tags[] = {"serial=A1234", "station=7"};
  // A fractional bit rate with a data bit rate and a size, so the text "33.3/2000/12" can be told
  // from the numbers made of it: 33300 bit/s gives 33.3 kbit/s.
  pair_run_info info = {"1.03", "can0", "can1", "33.3/2000/12", 33300, 2000000, 12, 10, {1765818245, 0}, {1765818256, 500000000},
                        tags, 2};
  const auto j = nlohmann::json::parse(pair_verdict_json(*v, info));
  EXPECT_EQ(j["program"], "canburnin-pair");
  EXPECT_EQ(j["verdict"], "FAIL");
  EXPECT_EQ(j["reasons"], nlohmann::json::array({"1 frames sent were not received"}));
  EXPECT_EQ(j["causes"], nlohmann::json::parse(R"([{"code": "frames_missing", "port": null,
                                                   "text": "1 frames sent were not received"}])"));
  EXPECT_EQ(j["tx_interface"], "can0");
  EXPECT_EQ(j["rx_interface"], "can1");
  // The command line's text as given, and beside it the same as numbers.
  EXPECT_EQ(j["bitrate"], "33.3/2000/12");
  EXPECT_EQ(j["bitrate_kbit"], 33.3);
  // The comparison with 2000 would also accept 2000.0, so the type is checked by itself: a whole
  // rate is written as an integer.
  EXPECT_TRUE(j["fd_bitrate_kbit"].is_number_integer());
  EXPECT_EQ(j["fd_bitrate_kbit"], 2000);
  EXPECT_EQ(j["bitrate_bps"], 33300);
  EXPECT_EQ(j["fd_bitrate_bps"], 2000000);
  EXPECT_EQ(j["data_size"], 12);
  EXPECT_EQ(j["seconds"], 10);
  EXPECT_EQ(j["tags"], (nlohmann::json{{"serial", "A1234"}, {"station", "7"}}));
  EXPECT_EQ(j["start"], "2025-12-15T17:04:05.000Z");
  // The nanoseconds are written as milliseconds: 500000000 becomes ".500".
  EXPECT_EQ(j["end"], "2025-12-15T17:04:16.500Z");
  EXPECT_EQ(j["sent_total"], 8);
  EXPECT_EQ(j["received_total"], 7);
  ASSERT_EQ(j["frames"].size(), 4u);
  // The only row whose counts differ. The identifier is a number, while the payload is text in
  // hexadecimal.
  EXPECT_EQ(j["frames"][3], nlohmann::json({{"id", 0x126}, {"extended", false}, {"remote", false},
                                            {"len", 2}, {"data", "3030"}, {"sent", 2}, {"received", 1}}));
}

}  // namespace

namespace {

// A receive report in sequence mode: its frames the streams, and what the streams found.
void add_stream(burnin_report* rx, uint32_t id, uint64_t frames, sequence_counts c) {
  rx->sequence_mode = true;
  sequence_report& s = rx->sequence;
  sequence_stream& st = s.streams[s.stream_count++];
  // Clears the slot first, so the fields not set below are zero.
  st = sequence_stream{};
  snprintf(st.interface, sizeof(st.interface), "can1");
  st.id = id;
  st.started = true;
  st.frames = frames;
  // The counter starts at 0, so 10 frames end at 9. The number of frames must be at least 1: this
  // is unsigned and 0 would wrap round.
  st.last = frames - 1;
  st.lost = c.lost;
  st.duplicated = c.duplicated;
  st.late = c.late;
  st.damaged = c.damaged;
  // The report holds the sums over its streams beside each stream's own counts, and both are kept
  // in step here.
  s.lost += c.lost;
  s.duplicated += c.duplicated;
  s.late += c.late;
  s.damaged += c.damaged;
}

// The stream is an index into the report's streams, in the order add_stream was called. It is how
// an event finds its identifier, so the stream has to be added before the verdict is decided.
void add_event(burnin_report* rx, int stream, sequence_kind kind, uint64_t seq, uint64_t count, double t) {
  sequence_report& s = rx->sequence;
  s.events[s.event_count++] = {t, stream, seq, kind, count};
}

// Sequence mode: a loss and a doubling of one identifier leave every count equal, and the verdict
// fails on the receiver's counts all the same, naming the events with their times; a clean run
// passes and says so. Without the mode nothing of it is printed (the tests above).
TEST(PairVerdict, SequenceModeFailsOnTheReceiversCountsAndNamesTheEvents) {
  auto tx = report(2, pattern(10, 10, 10, 10));
  tx->sequence_mode = true;
  snprintf(tx->interface, sizeof(tx->interface), "can0");
  auto rx = report(1, pattern(10, 10, 10, 10));
  snprintf(rx->interface, sizeof(rx->interface), "can1");
  // One stream for each of the four identifiers, without faults, which gives the passing verdict
  // its "every counter in order".
  for (uint32_t id = 0x123; id <= 0x126; id++) add_stream(rx.get(), id, 10, {});

  auto v = std::make_unique<pair_verdict>();
  pair_decide(tx.get(), rx.get(), v.get());
  EXPECT_TRUE(v->pass);
  EXPECT_NE(printed(*v).find("error frames: 0, warning frames: 0\nsequence: lost 0, duplicated 0, late 0, damaged 0\n"
                             "VERDICT: PASS: all 40 frames sent on can0 were received on can1 exactly once "
                             "(4 frames of the pattern), no error frames, every counter in order\n"),
            std::string::npos)
      << printed(*v);

  // Drops the four clean streams and their sums. The frame rows of the report are left alone, so
  // sent and received still agree at 10 each.
  rx->sequence = sequence_report{};
  rx->sequence.stream_count = 0;
  add_stream(rx.get(), 0x123, 10, {});
  // The counts are lost, duplicated, late and damaged, in that order. Two lost and two doubled
  // cancel out in the number of frames, which is why the rows cannot show it. This is the second
  // stream, so its events below have index 1.
  add_stream(rx.get(), 0x124, 10, {2, 2, 0, 0});
  // Two frames from 18331 on, which prints as the range 18,331-18,332. An event of one frame
  // prints its number alone. The time is cut to one decimal, 412.2 s.
  add_event(rx.get(), 1, sequence_kind::lost, 18331, 2, 412.25);
  add_event(rx.get(), 1, sequence_kind::duplicated, 18400, 1, 413.0);
  add_event(rx.get(), 1, sequence_kind::duplicated, 18401, 1, 413.5);
  v = std::make_unique<pair_verdict>();
  pair_decide(tx.get(), rx.get(), v.get());
  EXPECT_FALSE(v->pass);
  // Exactly one reason: since every row agrees, nothing about missing or surplus frames may be
  // added.
  ASSERT_EQ(v->reason_count, 1);
  EXPECT_EQ(v->causes[0], pair_cause::sequence_faults);
  // The fault is laid at the receiving port, where the counters were checked. The event lines name
  // both: can1 saw it in what can0 sent.
  EXPECT_STREQ(v->cause_ports[0], "can1");
  EXPECT_STREQ(v->reasons[0], "frames out of sequence: 2 lost, 2 duplicated, 0 late, 0 damaged");
  const std::string out = printed(*v);
  EXPECT_NE(out.find("sequence: lost 2, duplicated 2, late 0, damaged 0\n"
                     "  can1: can0's 0x124 lost seq 18,331-18,332 at 412.2 s\n"
                     "  can1: can0's 0x124 duplicated seq 18,400 at 413.0 s\n"
                     "  can1: can0's 0x124 duplicated seq 18,401 at 413.5 s\n"
                     "VERDICT: FAIL: frames out of sequence: 2 lost, 2 duplicated, 0 late, 0 damaged\n"),
            std::string::npos)
      << out;
  const nlohmann::json j = nlohmann::json::parse(pair_verdict_json(*v, kInfo));
  // All three events fit, so none is left untold. The JSON has the same sentences as the printed
  // text.
  EXPECT_EQ(j["sequence"], nlohmann::json({{"lost", 2}, {"duplicated", 2}, {"late", 0}, {"damaged", 0},
                                           {"events", {"can1: can0's 0x124 lost seq 18,331-18,332 at 412.2 s",
                                                       "can1: can0's 0x124 duplicated seq 18,400 at 413.0 s",
                                                       "can1: can0's 0x124 duplicated seq 18,401 at 413.5 s"}},
                                           {"events_untold", 0}}));
  EXPECT_EQ(j["causes"][0]["code"], "sequence_faults");

  // The first events are printed; the rest are counted.
  for (int i = 0; i < 12; i++) add_event(rx.get(), 1, sequence_kind::late, 20000 + static_cast<uint64_t>(i), 1, 420);
  // The same verdict is decided again, and its events must be replaced, not added to. The report
  // now has 3 + 12 = 15 events; with 5 untold the verdict keeps 10.
  pair_decide(tx.get(), rx.get(), v.get());
  EXPECT_EQ(v->sequence.event_count, VERDICT_SEQUENCE_EVENTS);
  EXPECT_EQ(v->sequence.events_untold, 5u);
  EXPECT_NE(printed(*v).find("\n  and 5 more events\n"), std::string::npos);

  // Without the mode the verdict has no sequence part.
  const nlohmann::json plain = nlohmann::json::parse(
      pair_verdict_json(*[&] {
        // The lambda is called on the spot and its result lives until the whole expression ends,
        // so the verdict is still there while its JSON is made. Its two reports do not set
        // sequence_mode.
        auto p = std::make_unique<pair_verdict>();
        auto t = report(2, pattern(1, 1, 1, 1)), r = report(1, pattern(1, 1, 1, 1));
        pair_decide(t.get(), r.get(), p.get());
        return p;
      }(), kInfo));
  EXPECT_FALSE(plain.contains("sequence"));
}

}  // namespace
